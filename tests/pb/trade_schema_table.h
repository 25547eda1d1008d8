/*
 * Holds the expected registration of the trade schemas as one raw text table in
 * trade_schema::kTable, for a parser to read block by block. Because the array is inline
 * constexpr, it has a single definition however many translation units include the header, and it
 * is built at compile time with no code running at startup. The raw-string delimiter "table" lets
 * the text carry quotes and backslashes without escaping.
 */
#pragma once

// The 74 trade schema files as the conformance check expects them to be
// registered: every file, option, import, message and field, fields in
// declaration order. Format: tests/support/schema_conformance.h.
//
// Kept by hand, apart from the schemas, on purpose: a schema edit that
// changes the wire format or a JSON key of the local API has to be made
// twice to pass.

namespace trade_schema {

// Each block starts with a "file" line naming the schema path, followed by syntax, package, option
// and import lines, then one message line and its field lines in declaration order; blank lines
// separate blocks. A field line gives name, number, an optional "repeated", then the type, with
// the message type after "message". For example, "field fareVo 23 message FareVo" is a singular
// FareVo field numbered 23, and OrderVo's block imports FareVo.proto so that the type resolves.
inline constexpr const char kTable[] = R"table(
file trade/vo/FareVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname FareVoProto
message FareVo
field fare0 1 string
field fare1 2 string
field fare2 3 string
field fare3 4 string
field fare4 5 string
field fare5 6 string
field fare6 7 string
field fare7 8 string
field farex 9 string
field faret 10 string
field fare8 11 string
field fare9 12 string

file trade/vo/OrderVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname OrderVoProto
import trade/vo/FareVo.proto
message OrderVo
field stockCode 1 string
field stockName 2 string
field businessPrice 3 string
field entrustBs 4 string
field entrustPrice 5 string
field businessBalance 6 string
field entrustAmount 7 string
field businessAmount 8 string
field date 9 string
field businessTime 10 string
field entrustTime 11 string
field queryParamStr 12 string
field statusDesc 13 string
field status 14 string
field entrustId 15 string
field unBusinessAmount 16 string
field canBeCanceled 17 int32
field entrustType 18 string
field opponentSeat 19 string
field entrustTypeNum 20 string
field remarkType 21 string
field remark 22 string
field fareVo 23 message FareVo
field exchangeType 24 string
field canBeUpdated 25 int32
field exchange 26 string

file trade/response/TradeQueryRealEntrustListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryRealEntrustListResponseProto
import trade/vo/OrderVo.proto
message TradeQueryRealEntrustListResponse
field data 1 repeated message OrderVo

file trade/response/TradeQueryHistoryEntrustListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryHistoryEntrustListResponseProto
import trade/vo/OrderVo.proto
message TradeQueryHistoryEntrustListResponse
field data 1 repeated message OrderVo

file trade/response/TradeQueryRealDeliverListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryRealDeliverListResponseProto
import trade/vo/OrderVo.proto
message TradeQueryRealDeliverListResponse
field data 1 repeated message OrderVo

file trade/response/TradeQueryHistoryDeliverListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryHistoryDeliverListResponseProto
import trade/vo/OrderVo.proto
message TradeQueryHistoryDeliverListResponse
field data 1 repeated message OrderVo

file trade/vo/CondOrderVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname CondOrderVoProto
message CondOrderVo
field condOrderId 1 string
field dataType 2 string
field stockCode 3 string
field stockName 4 string
field stockNameTc 5 string
field stockNameEn 6 string
field exchangeType 7 string
field entrustType 8 string
field sessionType 9 string
field status 10 string
field canBeCancel 11 string
field canBeModify 12 string
field entrustBs 13 string
field entrustAmount 14 string
field createTime 15 string
field startTime 16 string
field endTime 17 string
field errorCode 18 string
field errorMsg 19 string
field condValue 20 string
field condPrice 21 string
field condTrackType 22 string

file trade/response/TradeQueryRealCondOrderListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryRealCondOrderListResponseProto
import trade/vo/CondOrderVo.proto
message TradeQueryRealCondOrderListResponse
field data 1 repeated message CondOrderVo
field curPageNo 2 int32
field curPageSize 3 int32
field totalPages 4 int64

file trade/response/TradeQueryHistoryCondOrderListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryHistoryCondOrderListResponseProto
import trade/vo/CondOrderVo.proto
message TradeQueryHistoryCondOrderListResponse
field data 1 repeated message CondOrderVo
field curPageNo 2 int32
field curPageSize 3 int32
field totalPages 4 int64

file trade/vo/FailCancelEntrustVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname FailCancelEntrustVoProto
message FailCancelEntrustVo
field failEntrustId 1 string
field remark 2 string

file trade/response/TradeBatchCancelEntrustResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeBatchCancelEntrustResponseProto
import trade/vo/FailCancelEntrustVo.proto
message TradeBatchCancelEntrustResponse
field successCancelEntrust 1 repeated string
field failCancelEntrust 2 repeated message FailCancelEntrustVo

file trade/vo/HoldsVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname HoldsVoProto
message HoldsVo
field stockName 1 string
field enableAmount 2 string
field currentAmount 3 string
field stockCode 4 string
field lastPrice 5 string
field incomeBalance 6 string
field costPrice 7 string
field marketValue 8 string
field marketValueRate 9 string
field incomeRatio 10 string
field dayCostPrice 11 string
field dayInComeAmount 12 string
field dayOutComeAmount 13 string
field keepCostPrice 14 string
field exchangeType 15 string

file trade/response/StockQueryHoldsListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname StockQueryHoldsListResponseProto
import trade/vo/HoldsVo.proto
message StockQueryHoldsListResponse
field holdsList 1 repeated message HoldsVo

file trade/vo/FundJourVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname FundJourVoProto
message FundJourVo
field businessBalance 1 string
field type 2 string
field typeDesc 3 string
field fundJourParentType 4 string
field time 5 string
field queryParamStr 6 string

file trade/response/TradeQueryRealFundJourListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryRealFundJourListResponseProto
import trade/vo/FundJourVo.proto
message TradeQueryRealFundJourListResponse
field data 1 repeated message FundJourVo

file trade/response/TradeQueryHistoryFundJourListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryHistoryFundJourListResponseProto
import trade/vo/FundJourVo.proto
message TradeQueryHistoryFundJourListResponse
field data 1 repeated message FundJourVo

file trade/vo/MaxAvailableAssetVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname MaxAvailableAssetVoProto
message MaxAvailableAssetVo
field positionStatus 1 string
field position 2 string
field longOpenAvailable 3 string
field longCloseAvailable 4 string
field cashAvailableToOpen 5 string
field marginAvailableToOpen 6 string
field cashAndMarginAvailableToOpen 7 string
field cashAvailableAmount 8 string
field marginAvailableAmount 9 string
field cashAndMarginAvailableAmount 10 string
field shortOpenAvailable 11 string
field shortCloseAvailable 12 string
field shortCloseCashAvailable 13 string
field shortOpenPool 14 string
field shortBuyPower 15 string
field contractSize 16 string
field unitedBuyPowerStatus 17 string
field creditLimit 18 string
field optionLongMarginAmount 19 string
field optionShortMarginAmount 20 string

file trade/response/TradeQueryMaxAvailableAssetResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryMaxAvailableAssetResponseProto
import trade/vo/MaxAvailableAssetVo.proto
message TradeQueryMaxAvailableAssetResponse
field data 1 message MaxAvailableAssetVo

file trade/vo/RateVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo
option java_outer_classname RateVoProto
message RateVo
field currencyCode 1 string
field currencyDesc 2 string
field interestRateWithinMortgage 3 string

file trade/response/TradeQueryMarginFullInfoResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryMarginFullInfoResponseProto
import trade/vo/RateVo.proto
message TradeQueryMarginFullInfoResponse
field marginAllow 1 string
field marginInitRatio 2 string
field marginKeepRatio 3 string
field shortAllow 4 string
field shortInitMarginRatio 5 string
field shortInterestRate 6 string
field shortKeepMarginRatio 7 string
field shortLastAvailableQty 8 string
field rate 9 repeated message RateVo

file trade/response/TradeQueryMarginFundInfoResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryMarginFundInfoResponseProto
message TradeQueryMarginFundInfoResponse
# numbers 12-29 and 34-39 are unassigned and not reserved
field holdsBalance 1 string
field assetBalance 2 string
field enableBalance 3 string
field marketValue 4 string
field cashOnHold 5 string
field creditValue 6 string
field creditLine 7 string
field fetchBalance 8 string
field frozenBalance 9 string
field accountStatus 10 string
field spentRatio 11 string
field currentCreditLimit 30 string
field maxCreditLimit 31 string
field unitCreditLimit 32 string
field unitMaxCreditLimit 33 string
field buyPower 40 string
field buyPowerCredit 41 string
field buyPowerHk 42 string
field buyPowerUs 43 string
field buyPowerCn 44 string
field unitedBuyPowerHk 45 string
field unitedBuyPowerUs 46 string
field unitedBuyPowerCn 47 string
field thirdBuyPowerHk 48 string
field thirdBuyPowerUs 49 string
field thirdBuyPowerCn 50 string
field buyPowerShortMarket 51 string
field buyPowerMoney 52 string

file trade/response/TradeQueryStockShortInfoResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response
option java_outer_classname TradeQueryStockShortInfoResponseProto
message TradeQueryStockShortInfoResponse
field supportShort 1 string
field interestRate 2 string

file trade/vo/futures/FuturesOrderVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo.futures
option java_outer_classname FuturesOrderVoProto
message FuturesOrderVo
field stockCode 1 string
field stockName 2 string
field businessPrice 3 string
field entrustBs 4 string
field entrustPrice 5 string
field entrustAmount 7 string
field businessAmount 8 string
field date 9 string
field businessTime 10 string
field entrustTime 11 string
field queryParamStr 12 string
field statusDesc 13 string
field status 14 string
field entrustId 15 string
field canBeCanceled 17 int32
field entrustType 18 string
field entrustTypeNum 20 string
field isValid 21 int32
# 24 is declared before 22 and 23; 6, 16 and 19 are unassigned
field canBeUpdated 24 int32
field validType 22 string
field validTypeDesc 23 string
field orderOptions 25 int32
field validTime 26 string

file trade/response/futures/FuturesQueryRealEntrustListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryRealEntrustListResponseProto
import trade/vo/futures/FuturesOrderVo.proto
message FuturesQueryRealEntrustListResponse
field data 1 repeated message FuturesOrderVo

file trade/response/futures/FuturesQueryRealDeliverListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryRealDeliverListResponseProto
import trade/vo/futures/FuturesOrderVo.proto
message FuturesQueryRealDeliverListResponse
field data 1 repeated message FuturesOrderVo

file trade/response/futures/FuturesQueryHistoryEntrustListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryHistoryEntrustListResponseProto
import trade/vo/futures/FuturesOrderVo.proto
message FuturesQueryHistoryEntrustListResponse
field data 1 repeated message FuturesOrderVo
field curPageNo 2 int32
field curPageSize 3 int32
field totalPageNo 4 int32
field lastPage 5 int32

file trade/response/futures/FuturesQueryHistoryDeliverListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryHistoryDeliverListResponseProto
import trade/vo/futures/FuturesOrderVo.proto
message FuturesQueryHistoryDeliverListResponse
field data 1 repeated message FuturesOrderVo
field curPageNo 2 int32
field curPageSize 3 int32
field totalPageNo 4 int32
field lastPage 5 int32

file trade/vo/futures/FuturesFundInfoVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo.futures
option java_outer_classname FuturesFundInfoVoProto
message FuturesFundInfoVo
field assetBalance 1 string
field enableBalance 2 string
field marginCall 3 string
field incomeBalance 4 string
field cashBal 5 string
field iMargin 6 string
field mMargin 7 string
field marginLevel 8 string
field maxMargin 9 string
field creditLimit 10 string
field ctrlLevel 11 string
field marginClass 12 string
field aeId 13 string
field cashBalHKD 14 string
field cashBalUSD 15 string
field cycRateUSDtoHSD 16 string
field marginStatus 17 string
field statusPercent 18 string
field closeProfit 19 string
field cashBalCNH 20 string

file trade/vo/futures/FuturesHoldsVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo.futures
option java_outer_classname FuturesHoldsVoProto
message FuturesHoldsVo
field stockName 1 string
field stockCode 2 string
field lastDayQty 3 string
field lastDayPrice 4 string
field depQty 5 string
field dayLongQty 6 string
field dayLongPrice 7 string
field dayShortQty 8 string
field dayShortPrice 9 string
field dayNetQty 10 string
field dayNetPrice 11 string
field currentQty 12 string
field costPrice 13 string
field lastPrice 14 string
field preClosePrice 15 string
field profitLoss 16 string
field ccyRate 17 string
field contractValue 18 string
field profitLossBaseCcy 19 string
field ccy 20 string
field dataType 21 string
field closeProfit 22 string
field closeProfitHKD 23 string

file trade/vo/futures/FuturesProductInfoVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo.futures
option java_outer_classname FuturesProductInfoVoProto
message FuturesProductInfoVo
field prodCode 1 string
field instCode 2 string
field lotSize 3 int32
field decInPrice 4 int32
field contractSize 5 string
field priceDecimalPoint 6 string
field expiryDate 7 string
field isSupportT1 8 int32

file trade/response/futures/FuturesQueryHoldsListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryHoldsListResponseProto
import trade/vo/futures/FuturesFundInfoVo.proto
import trade/vo/futures/FuturesHoldsVo.proto
message FuturesQueryHoldsListResponse
field fundInfo 1 message FuturesFundInfoVo
field holdsList 2 repeated message FuturesHoldsVo

file trade/response/futures/FuturesQueryFundInfoResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryFundInfoResponseProto
import trade/vo/futures/FuturesFundInfoVo.proto
message FuturesQueryFundInfoResponse
field fundInfo 1 message FuturesFundInfoVo

file trade/response/futures/FuturesQueryProductInfoResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryProductInfoResponseProto
import trade/vo/futures/FuturesProductInfoVo.proto
message FuturesQueryProductInfoResponse
field productInfoVos 1 repeated message FuturesProductInfoVo

file trade/response/futures/FuturesQueryBuySellAmountResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.futures
option java_outer_classname FuturesQueryBuySellAmountResponseProto
message FuturesQueryBuySellAmountResponse
field positionStatus 1 int32
field maxBuyAmount 2 int64
field maxSellAmount 3 int64
field initialMargin 4 string
field ccy 5 string

file trade/vo/algo/StrategyParamVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo.algo
option java_outer_classname StrategyParamVoProto
message StrategyParamVo
field origStartTime 1 string
field origEndTime 2 string
field maxVolume 3 string
field minAmount 4 string
field sensitivity 5 string
field showQty 6 string
field qtyPercent 7 string
field interval 8 int32

file trade/vo/algo/AlgoOrderVo.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.vo.algo
option java_outer_classname AlgoOrderVoProto
import trade/vo/algo/StrategyParamVo.proto
message AlgoOrderVo
field orderId 1 string
field stockCode 2 string
field exchangeType 3 string
field tradeDate 4 string
field entrustType 5 string
field entrustPrice 6 string
field entrustAmount 7 string
field cumQty 8 string
field leavesQty 9 string
field status 10 string
field entrustBs 11 string
field targetStrategy 12 string
field strategyStatus 13 string
field strategyParam 14 message StrategyParamVo
field roundLot 15 string
field sendingTime 16 string
field transactionTime 17 string
field avgPx 18 string

file trade/response/algo/AlgoQueryOrderListResponse.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.algo
option java_outer_classname AlgoQueryOrderListResponseProto
import trade/vo/algo/AlgoOrderVo.proto
message AlgoQueryOrderListResponse
field algoOrderList 1 repeated message AlgoOrderVo

# the one file not named after its message
file trade/response/algo/AlgoQuerySubEntrustListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.response.algo
option java_outer_classname AlgoQueryEntrustIdListResponseProto
message AlgoQueryEntrustIdListResponse
field entrustId 1 repeated string

file trade/request/TradeLoginRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeLoginRequestProto
message TradeLoginRequest
field password 1 string
field authType 2 string
field authParam 3 string

file trade/request/TradeEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeEntrustRequestProto
message TradeEntrustRequest
field stockCode 1 string
field exchangeType 2 string
field entrustAmount 3 string
field entrustPrice 4 string
field entrustBs 5 string
field entrustType 6 string
field clientType 7 int32
field exchange 8 string
field sessionType 9 string
field iceBergDisplaySize 10 string
field validDays 11 string
field condValue 12 string
field condTrackType 13 string

file trade/request/TradeChangeEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeChangeEntrustRequestProto
message TradeChangeEntrustRequest
field exchangeType 1 string
field entrustAmount 2 string
field entrustPrice 3 string
field entrustId 4 string
field stockCode 5 string
field entrustType 6 string
field sessionType 7 string
field validDays 8 string
field condValue 9 string
field condTrackType 10 string

file trade/request/TradeCancelEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeCancelEntrustRequestProto
message TradeCancelEntrustRequest
field exchangeType 1 string
field entrustAmount 2 string
field entrustPrice 3 string
field entrustId 4 string
field stockCode 5 string
field entrustType 6 string

file trade/request/TradeBatchCancelEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeBatchCancelEntrustRequestProto
message TradeBatchCancelEntrustRequest
field exchangeType 1 string
field entrustId 2 repeated string

file trade/request/TradeQueryRealEntrustListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryRealEntrustListRequestProto
message TradeQueryRealEntrustListRequest
field exchangeType 1 string
field queryParamStr 2 string
field queryCount 3 int32
field entrustId 4 repeated string

file trade/request/TradeQueryHistoryEntrustListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryHistoryEntrustListRequestProto
message TradeQueryHistoryEntrustListRequest
field exchangeType 1 string
field queryParamStr 2 string
field queryCount 3 int32
field startDate 4 string
field endDate 5 string

file trade/request/TradeQueryRealDeliverListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryRealDeliverListRequestProto
message TradeQueryRealDeliverListRequest
field exchangeType 1 string
field queryParamStr 2 string
field queryCount 3 int32

file trade/request/TradeQueryHistoryDeliverListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryHistoryDeliverListRequestProto
message TradeQueryHistoryDeliverListRequest
field exchangeType 1 string
field queryParamStr 2 string
field queryCount 3 int32
field startDate 4 string
field endDate 5 string

file trade/request/TradeQueryRealFundJourListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryRealFundJourListRequestProto
message TradeQueryRealFundJourListRequest
field exchangeType 1 string
field queryParamStr 2 string
field queryCount 3 int32

file trade/request/TradeQueryHistoryFundJourListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryHistoryFundJourListRequestProto
message TradeQueryHistoryFundJourListRequest
field exchangeType 1 string
field queryParamStr 2 string
field queryCount 3 int32
field startDate 4 int32
field endDate 5 int32

file trade/request/TradeQueryRealCondOrderListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryRealCondOrderListRequestProto
message TradeQueryRealCondOrderListRequest
field exchangeType 1 string
field stockCode 2 string
field pageNo 3 int32
field pageSize 4 int32

file trade/request/TradeQueryHistoryCondOrderListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryHistoryCondOrderListRequestProto
message TradeQueryHistoryCondOrderListRequest
field exchangeType 1 string
field stockCode 2 string
field pageNo 3 int32
field pageSize 4 int32
field startTime 5 string
field endTime 6 string

file trade/request/TradeQueryHoldsListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryHoldsListRequestProto
message TradeQueryHoldsListRequest
field exchangeType 1 string

file trade/request/TradeQueryBuyAmountRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryBuyAmountRequestProto
message TradeQueryBuyAmountRequest
field stockCode 1 string
field entrustPrice 2 string
field exchangeType 3 string
field clientType 4 int32

file trade/request/TradeQuerySellAmountRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQuerySellAmountRequestProto
message TradeQuerySellAmountRequest
field stockCode 1 string
field exchangeType 2 string
field clientType 3 int32

file trade/request/TradeQueryMarginFundInfoRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryMarginFundInfoRequestProto
message TradeQueryMarginFundInfoRequest
field exchangeType 1 string

file trade/request/TradeQueryBeforeAndAfterSupportRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryBeforeAndAfterSupportRequestProto
message TradeQueryBeforeAndAfterSupportRequest
field stockCode 1 string
field exchangeType 2 string

file trade/request/TradeQueryMaxAvailableAssetRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryMaxAvailableAssetRequestProto
message TradeQueryMaxAvailableAssetRequest
field exchangeType 1 string
field stockCode 2 string
field entrustPrice 3 string
field entrustType 4 string

file trade/request/TradeQueryStockShortInfoRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryStockShortInfoRequestProto
message TradeQueryStockShortInfoRequest
field exchangeType 1 string
field stockCode 2 string

file trade/request/TradeQueryMarginFullInfoRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request
option java_outer_classname TradeQueryMarginFullInfoRequestProto
message TradeQueryMarginFullInfoRequest
field dataType 1 string
field stockCode 2 string

file trade/request/futures/FuturesEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.futures
option java_outer_classname FuturesEntrustRequestProto
message FuturesEntrustRequest
field stockCode 1 string
field entrustType 2 string
field entrustPrice 3 string
field entrustAmount 4 string
field entrustBs 5 string
field validTimeType 6 string
field validTime 7 string
field orderOptions 8 string

file trade/request/futures/FuturesModifyEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.futures
option java_outer_classname FuturesModifyEntrustRequestProto
message FuturesModifyEntrustRequest
field entrustId 1 string
field stockCode 2 string
field entrustPrice 3 string
field entrustAmount 4 string
field entrustBs 5 string
field validTimeType 6 string
field validTime 7 string
field orderOptions 8 string

file trade/request/futures/FuturesCancelEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.futures
option java_outer_classname FuturesCancelEntrustRequestProto
message FuturesCancelEntrustRequest
field entrustId 1 string
field stockCode 2 string

file trade/request/futures/FuturesQueryHistoryEntrustListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.futures
option java_outer_classname FuturesQueryHistoryEntrustListRequestProto
message FuturesQueryHistoryEntrustListRequest
field pageNo 1 int32
field pageSize 2 int32
field startDate 3 string
field endDate 4 string

file trade/request/futures/FuturesQueryHistoryDeliverListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.futures
option java_outer_classname FuturesQueryHistoryDeliverListRequestProto
message FuturesQueryHistoryDeliverListRequest
field pageNo 1 int32
field pageSize 2 int32
field startDate 3 string
field endDate 4 string

file trade/request/futures/FuturesQueryMaxBuySellAmountRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.futures
option java_outer_classname FuturesQueryMaxBuySellAmountRequestProto
message FuturesQueryMaxBuySellAmountRequest
field stockCode 1 string

file trade/request/futures/FuturesQueryProductInfoRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.futures
option java_outer_classname FuturesQueryProductInfoRequestProto
message FuturesQueryProductInfoRequest
field stockCode 1 repeated string

file trade/request/algo/AlgoAddOrderRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.algo
option java_outer_classname AlgoAddOrderRequestProto
import trade/vo/algo/StrategyParamVo.proto
message AlgoAddOrderRequest
field stockCode 1 string
field exchangeType 2 string
field entrustType 3 string
field entrustPrice 4 string
field entrustAmount 5 string
field entrustBs 6 string
field targetStrategy 7 string
field sessionType 8 string
field strategyParam 9 message StrategyParamVo

file trade/request/algo/AlgoCancelOrderRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.algo
option java_outer_classname AlgoCancelOrderRequestProto
message AlgoCancelOrderRequest
field orderId 1 string
field exchangeType 2 string

file trade/request/algo/AlgoCancelEntrustRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.algo
option java_outer_classname AlgoCancelEntrustRequestProto
message AlgoCancelEntrustRequest
field orderId 1 string
field entrustId 2 string
field exchangeType 3 string

file trade/request/algo/AlgoChangeOrderRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.algo
option java_outer_classname AlgoChangeOrderRequestProto
import trade/vo/algo/StrategyParamVo.proto
message AlgoChangeOrderRequest
field orderId 1 string
field stockCode 2 string
field exchangeType 3 string
field entrustPrice 4 string
field entrustAmount 5 string
field strategyParam 6 message StrategyParamVo

file trade/request/algo/AlgoActionOrderRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.algo
option java_outer_classname AlgoActionOrderRequestProto
message AlgoActionOrderRequest
field orderId 1 string
field exchangeType 2 string
field action 3 string
field targetStrategy 4 string

file trade/request/algo/AlgoQueryOrderListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.algo
option java_outer_classname AlgoQueryOrderListRequestProto
message AlgoQueryOrderListRequest
field pageNo 1 int32
field pageSize 2 int32
field startDate 3 string
field endDate 4 string
field exchangeType 5 string
field stockCode 6 string

file trade/request/algo/AlgoQueryEntrustIdListRequest.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.request.algo
option java_outer_classname AlgoQueryEntrustIdListRequestProto
message AlgoQueryEntrustIdListRequest
field orderId 1 string
field tradeDate 2 string
field exchangeType 3 string

file trade/notify/TradeStockDeliverNotify.proto
syntax proto3
package -
option java_package com.tarnvale.razoz.open.sdk.protobuf.trade.notify
option java_outer_classname TradeStockDeliverNotifyProto
message TradeStockDeliverNotify
field fundAccount 1 string
field stockCode 2 string
field stockName 3 string
field entrustBs 4 string
field businessPrice 5 string
field businessAmount 6 string
field businessDate 7 string
field businessTime 8 string
field exchangeType 9 string
field entrustStatus 10 string
field clientId 11 string
field entrustNo 12 string
field sumBusinessAmount 13 string
field sumBusinessBalance 14 string
field originalAmount 15 string
field originalPrice 16 string
field leftAmount 17 string
field entrustPrice 18 string
field entrustAmount 19 string
field recordNo 20 string
field remark 21 string
field matchNo 22 string
)table";

}  // namespace trade_schema
