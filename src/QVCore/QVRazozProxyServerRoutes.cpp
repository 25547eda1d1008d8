// The route table of the local HTTP API: every quote, push-subscription and
// trade route with its message type, request and answer classes and upstream.
// Each row instantiates its handler from the handler family.

#include "QVRazozProxyServer.h"

#include "common/heartbeat/HeartBeat.pb.h"
#include "common/msg/HeartBeat.pb.h"
#include "common/response/CommonBoolResponse.pb.h"
#include "common/response/CommonIntResponse.pb.h"
#include "common/response/CommonStringResponse.pb.h"
#include "hq/request/GetBasicQotRequest.pb.h"
#include "hq/request/GetBrokerRequest.pb.h"
#include "hq/request/GetKLRequest.pb.h"
#include "hq/request/GetOrderBookRequest.pb.h"
#include "hq/request/GetTickerRequest.pb.h"
#include "hq/request/GetTimeShareRequest.pb.h"
#include "hq/request/UsOptionChainCodeRequest.pb.h"
#include "hq/request/UsOptionChainExpireDateRequest.pb.h"
#include "hq/response/BasicQotResponse.pb.h"
#include "hq/response/BrokerResponse.pb.h"
#include "hq/response/KLResponse.pb.h"
#include "hq/response/OrderBookResponse.pb.h"
#include "hq/response/TickerResponse.pb.h"
#include "hq/response/TimeShareResponse.pb.h"
#include "hq/response/UsOptionChainCodeResponse.pb.h"
#include "hq/response/UsOptionChainExpireDateResponse.pb.h"
#include "plateform/request/PushsubscribeRequest.pb.h"
#include "plateform/request/PushunsubscribeRequest.pb.h"
#include "trade/request/TradeBatchCancelEntrustRequest.pb.h"
#include "trade/request/TradeCancelEntrustRequest.pb.h"
#include "trade/request/TradeChangeEntrustRequest.pb.h"
#include "trade/request/TradeEntrustRequest.pb.h"
#include "trade/request/TradeLoginRequest.pb.h"
#include "trade/request/TradeQueryBeforeAndAfterSupportRequest.pb.h"
#include "trade/request/TradeQueryBuyAmountRequest.pb.h"
#include "trade/request/TradeQueryHistoryCondOrderListRequest.pb.h"
#include "trade/request/TradeQueryHistoryDeliverListRequest.pb.h"
#include "trade/request/TradeQueryHistoryEntrustListRequest.pb.h"
#include "trade/request/TradeQueryHistoryFundJourListRequest.pb.h"
#include "trade/request/TradeQueryHoldsListRequest.pb.h"
#include "trade/request/TradeQueryMarginFullInfoRequest.pb.h"
#include "trade/request/TradeQueryMarginFundInfoRequest.pb.h"
#include "trade/request/TradeQueryMaxAvailableAssetRequest.pb.h"
#include "trade/request/TradeQueryRealCondOrderListRequest.pb.h"
#include "trade/request/TradeQueryRealDeliverListRequest.pb.h"
#include "trade/request/TradeQueryRealEntrustListRequest.pb.h"
#include "trade/request/TradeQueryRealFundJourListRequest.pb.h"
#include "trade/request/TradeQuerySellAmountRequest.pb.h"
#include "trade/request/TradeQueryStockShortInfoRequest.pb.h"
#include "trade/request/algo/AlgoActionOrderRequest.pb.h"
#include "trade/request/algo/AlgoAddOrderRequest.pb.h"
#include "trade/request/algo/AlgoCancelEntrustRequest.pb.h"
#include "trade/request/algo/AlgoCancelOrderRequest.pb.h"
#include "trade/request/algo/AlgoChangeOrderRequest.pb.h"
#include "trade/request/algo/AlgoQueryEntrustIdListRequest.pb.h"
#include "trade/request/algo/AlgoQueryOrderListRequest.pb.h"
#include "trade/request/futures/FuturesCancelEntrustRequest.pb.h"
#include "trade/request/futures/FuturesEntrustRequest.pb.h"
#include "trade/request/futures/FuturesModifyEntrustRequest.pb.h"
#include "trade/request/futures/FuturesQueryHistoryDeliverListRequest.pb.h"
#include "trade/request/futures/FuturesQueryHistoryEntrustListRequest.pb.h"
#include "trade/request/futures/FuturesQueryMaxBuySellAmountRequest.pb.h"
#include "trade/request/futures/FuturesQueryProductInfoRequest.pb.h"
#include "trade/response/StockQueryHoldsListResponse.pb.h"
#include "trade/response/TradeBatchCancelEntrustResponse.pb.h"
#include "trade/response/TradeQueryHistoryCondOrderListResponse.pb.h"
#include "trade/response/TradeQueryHistoryDeliverListResponse.pb.h"
#include "trade/response/TradeQueryHistoryEntrustListResponse.pb.h"
#include "trade/response/TradeQueryHistoryFundJourListResponse.pb.h"
#include "trade/response/TradeQueryMarginFullInfoResponse.pb.h"
#include "trade/response/TradeQueryMarginFundInfoResponse.pb.h"
#include "trade/response/TradeQueryMaxAvailableAssetResponse.pb.h"
#include "trade/response/TradeQueryRealCondOrderListResponse.pb.h"
#include "trade/response/TradeQueryRealDeliverListResponse.pb.h"
#include "trade/response/TradeQueryRealEntrustListResponse.pb.h"
#include "trade/response/TradeQueryRealFundJourListResponse.pb.h"
#include "trade/response/TradeQueryStockShortInfoResponse.pb.h"
#include "trade/response/algo/AlgoQueryOrderListResponse.pb.h"
#include "trade/response/algo/AlgoQuerySubEntrustListRequest.pb.h"
#include "trade/response/futures/FuturesQueryBuySellAmountResponse.pb.h"
#include "trade/response/futures/FuturesQueryFundInfoResponse.pb.h"
#include "trade/response/futures/FuturesQueryHistoryDeliverListResponse.pb.h"
#include "trade/response/futures/FuturesQueryHistoryEntrustListResponse.pb.h"
#include "trade/response/futures/FuturesQueryHoldsListResponse.pb.h"
#include "trade/response/futures/FuturesQueryProductInfoResponse.pb.h"
#include "trade/response/futures/FuturesQueryRealDeliverListResponse.pb.h"
#include "trade/response/futures/FuturesQueryRealEntrustListResponse.pb.h"

namespace DEVezoROR {

namespace {

// Builds one row for a quote or trade route. The alias stays null, so only `name` matches. `type`
// is cast to int for the row, and the same enumerator becomes the template argument of
// handleReq_tcp, so the row's type and the type sent upstream cannot differ. Req and Res give the
// two descriptor pointers through their static `descriptor` functions. When Req is HeartBeat, the
// handler sends an empty request without reading "params". Only the `tcp` pointer is set; `dq`
// stays null.
#define QV_TCP_ROUTE(name, up, type, Req, Res)                                                     \
  LocalRoute {                                                                                      \
    name, nullptr, static_cast<int>(type), up, &Req::descriptor, &Res::descriptor, &handleReq_tcp<type, Req, Res>, \
        nullptr                                                                                     \
  }
// Builds one push-platform row. The upstream is fixed to Dq, which FindRoute groups with the quote
// rows, so these names are reached under "/hq/". Only the `dq` pointer is set, with handleReq_dq
// instantiated on the same enumerator. Res only supplies the answer descriptor; the handler never
// unpacks the payload, so the answer's data is null whatever class is named here.
#define QV_DQ_ROUTE(name, alias, type, Req, Res)                                                   \
  LocalRoute {                                                                                      \
    name, alias, static_cast<int>(type), Upstream::Dq, &Req::descriptor, &Res::descriptor, nullptr, \
        &handleReq_dq<type, Req, Res>                                                               \
  }

// Holds the table as a function-local static. It is built once, on the first call, even when
// several threads make that first call at the same time. The vector is const and never changes
// afterwards. So the row addresses that FindRoute hands out stay valid for the rest of the
// program.
const std::vector<LocalRoute>& Table() {
  // Row order is the comparison order, because FindRoute returns the first row that matches. The
  // eight quote rows and the two push rows form the "/hq/" group, and every Trade row forms the
  // "/trade/" group. If the same name appeared twice within one group, the later row could never
  // be reached. Several trade rows take HeartBeat as their request, such as TradeLogout and
  // FuturesQueryHoldsList, so they ignore any "params" they are sent.
  static const std::vector<LocalRoute> table{
      QV_TCP_ROUTE("BasicQot", Upstream::Quote, HQBasicQotRequestMsgType, BasicQotRequest, BasicQotResponse),
      QV_TCP_ROUTE("Broker", Upstream::Quote, HQBrokerRequestMsgType, BrokerRequest, BrokerResponse),
      QV_TCP_ROUTE("OrderBook", Upstream::Quote, HQOrderBookRequestMsgType, OrderBookRequest, OrderBookResponse),
      QV_TCP_ROUTE("Ticker", Upstream::Quote, HQTickerRequestMsgType, TickerRequest, TickerResponse),
      QV_TCP_ROUTE("KL", Upstream::Quote, HQKLRequestMsgType, KLRequest, KLResponse),
      QV_TCP_ROUTE("TimeShare", Upstream::Quote, HQTimeShareRequestMsgType, TimeShareRequest, TimeShareResponse),
      QV_TCP_ROUTE("UsOptionChainExpireDate", Upstream::Quote, HQUsOptionChainExpireDateRequestMsgType, UsOptionChainExpireDateRequest, UsOptionChainExpireDateResponse),
      QV_TCP_ROUTE("UsOptionChainCode", Upstream::Quote, HQUsOptionChainCodeRequestMsgType, UsOptionChainCodeRequest, UsOptionChainCodeResponse),
      QV_DQ_ROUTE("Pushsubscribe", "Subscribe", qv::dq::PushsubscribeRequestMsgType, PushsubscribeRequest,
                  qv::dq::HeartBeat),
      QV_DQ_ROUTE("Pushunsubscribe", "Unsubscribe", qv::dq::PushunsubscribeRequestMsgType, PushunsubscribeRequest,
                  qv::dq::HeartBeat),
      QV_TCP_ROUTE("TradeLogin", Upstream::Trade, TradeLoginRequestMsgType, TradeLoginRequest, CommonBoolResponse),
      QV_TCP_ROUTE("TradeLogout", Upstream::Trade, TradeLogoutRequestMsgType, HeartBeat, CommonBoolResponse),
      QV_TCP_ROUTE("TradeEntrust", Upstream::Trade, TradeEntrustRequestMsgType, TradeEntrustRequest, CommonStringResponse),
      QV_TCP_ROUTE("TradeQueryMarginFundInfo", Upstream::Trade, TradeQueryMarginFundInfoRequestMsgType, TradeQueryMarginFundInfoRequest, TradeQueryMarginFundInfoResponse),
      QV_TCP_ROUTE("TradeQueryHoldsList", Upstream::Trade, TradeQueryHoldsListRequestMsgType, TradeQueryHoldsListRequest, StockQueryHoldsListResponse),
      QV_TCP_ROUTE("TradeQueryBuyAmount", Upstream::Trade, TradeQueryBuyAmountRequestMsgType, TradeQueryBuyAmountRequest, CommonIntResponse),
      QV_TCP_ROUTE("TradeQuerySellAmount", Upstream::Trade, TradeQuerySellAmountRequestMsgType, TradeQuerySellAmountRequest, CommonIntResponse),
      QV_TCP_ROUTE("TradeQueryRealFundJourList", Upstream::Trade, TradeQueryRealFundJourListRequestMsgType, TradeQueryRealFundJourListRequest, TradeQueryRealFundJourListResponse),
      QV_TCP_ROUTE("TradeQueryHistoryFundJourList", Upstream::Trade, TradeQueryHistoryFundJourListRequestMsgType, TradeQueryHistoryFundJourListRequest, TradeQueryHistoryFundJourListResponse),
      QV_TCP_ROUTE("FuturesQueryFundInfo", Upstream::Trade, FuturesQueryFundInfoRequestMsgType, HeartBeat, FuturesQueryFundInfoResponse),
      QV_TCP_ROUTE("FuturesQueryHoldsList", Upstream::Trade, FuturesQueryHoldsListRequestMsgType, HeartBeat, FuturesQueryHoldsListResponse),
      QV_TCP_ROUTE("FuturesQueryMaxBuySellAmount", Upstream::Trade, FuturesQueryMaxBuySellAmountRequestMsgType, FuturesQueryMaxBuySellAmountRequest, FuturesQueryBuySellAmountResponse),
      QV_TCP_ROUTE("FuturesQueryProductInfo", Upstream::Trade, FuturesQueryProductInfoRequestMsgType, FuturesQueryProductInfoRequest, FuturesQueryProductInfoResponse),
      QV_TCP_ROUTE("TradeCancelEntrust", Upstream::Trade, TradeCancelEntrustRequestMsgType, TradeCancelEntrustRequest, CommonStringResponse),
      QV_TCP_ROUTE("TradeBatchCancelEntrust", Upstream::Trade, TradeBatchCancelEntrustRequestMsgType, TradeBatchCancelEntrustRequest, TradeBatchCancelEntrustResponse),
      QV_TCP_ROUTE("TradeChangeEntrust", Upstream::Trade, TradeChangeEntrustRequestMsgType, TradeChangeEntrustRequest, CommonStringResponse),
      QV_TCP_ROUTE("TradeQueryMaxAvailableAsset", Upstream::Trade, TradeQueryMaxAvailableAssetRequestMsgType, TradeQueryMaxAvailableAssetRequest, TradeQueryMaxAvailableAssetResponse),
      QV_TCP_ROUTE("TradeQueryRealEntrustList", Upstream::Trade, TradeQueryRealEntrustListRequestMsgType, TradeQueryRealEntrustListRequest, TradeQueryRealEntrustListResponse),
      QV_TCP_ROUTE("TradeQueryHistoryEntrustList", Upstream::Trade, TradeQueryHistoryEntrustListRequestMsgType, TradeQueryHistoryEntrustListRequest, TradeQueryHistoryEntrustListResponse),
      QV_TCP_ROUTE("TradeQueryRealDeliverList", Upstream::Trade, TradeQueryRealDeliverListRequestMsgType, TradeQueryRealDeliverListRequest, TradeQueryRealDeliverListResponse),
      QV_TCP_ROUTE("TradeQueryHistoryDeliverList", Upstream::Trade, TradeQueryHistoryDeliverListRequestMsgType, TradeQueryHistoryDeliverListRequest, TradeQueryHistoryDeliverListResponse),
      QV_TCP_ROUTE("TradeQueryRealCondOrderList", Upstream::Trade, TradeQueryRealCondOrderListRequestMsgType, TradeQueryRealCondOrderListRequest, TradeQueryRealCondOrderListResponse),
      QV_TCP_ROUTE("TradeQueryHistoryCondOrderList", Upstream::Trade, TradeQueryHistoryCondOrderListRequestMsgType, TradeQueryHistoryCondOrderListRequest, TradeQueryHistoryCondOrderListResponse),
      QV_TCP_ROUTE("TradeQueryBeforeAndAfterSupport", Upstream::Trade, TradeQueryBeforeAndAfterSupportRequestMsgType, TradeQueryBeforeAndAfterSupportRequest, CommonStringResponse),
      QV_TCP_ROUTE("TradeQueryStockShortInfo", Upstream::Trade, TradeQueryStockShortInfoRequestMsgType, TradeQueryStockShortInfoRequest, TradeQueryStockShortInfoResponse),
      QV_TCP_ROUTE("TradeQueryMarginFullInfo", Upstream::Trade, TradeQueryMarginFullInfoRequestMsgType, TradeQueryMarginFullInfoRequest, TradeQueryMarginFullInfoResponse),
      QV_TCP_ROUTE("FuturesEntrust", Upstream::Trade, FuturesEntrustRequestMsgType, FuturesEntrustRequest, CommonStringResponse),
      QV_TCP_ROUTE("FuturesCancelEntrust", Upstream::Trade, FuturesCancelEntrustRequestMsgType, FuturesCancelEntrustRequest, CommonStringResponse),
      QV_TCP_ROUTE("FuturesModifyEntrust", Upstream::Trade, FuturesModifyEntrustRequestMsgType, FuturesModifyEntrustRequest, CommonStringResponse),
      QV_TCP_ROUTE("FuturesQueryRealEntrustList", Upstream::Trade, FuturesQueryRealEntrustListRequestMsgType, HeartBeat, FuturesQueryRealEntrustListResponse),
      QV_TCP_ROUTE("FuturesQueryHistoryEntrustList", Upstream::Trade, FuturesQueryHistoryEntrustListRequestMsgType, FuturesQueryHistoryEntrustListRequest, FuturesQueryHistoryEntrustListResponse),
      QV_TCP_ROUTE("FuturesQueryRealDeliverList", Upstream::Trade, FuturesQueryRealDeliverListRequestMsgType, HeartBeat, FuturesQueryRealDeliverListResponse),
      QV_TCP_ROUTE("FuturesQueryHistoryDeliverList", Upstream::Trade, FuturesQueryHistoryDeliverListRequestMsgType, FuturesQueryHistoryDeliverListRequest, FuturesQueryHistoryDeliverListResponse),
      QV_TCP_ROUTE("AlgoAddOrder", Upstream::Trade, AlgoAddOrderRequestMsgType, AlgoAddOrderRequest, CommonStringResponse),
      QV_TCP_ROUTE("AlgoCancelOrder", Upstream::Trade, AlgoCancelOrderRequestMsgType, AlgoCancelOrderRequest, CommonStringResponse),
      QV_TCP_ROUTE("AlgoCancelEntrust", Upstream::Trade, AlgoCancelEntrustRequestMsgType, AlgoCancelEntrustRequest, CommonStringResponse),
      QV_TCP_ROUTE("AlgoChangeOrder", Upstream::Trade, AlgoChangeOrderRequestMsgType, AlgoChangeOrderRequest, CommonStringResponse),
      QV_TCP_ROUTE("AlgoActionOrder", Upstream::Trade, AlgoActionOrderRequestMsgType, AlgoActionOrderRequest, CommonStringResponse),
      QV_TCP_ROUTE("AlgoQueryOrderList", Upstream::Trade, AlgoQueryOrderListRequestMsgType, AlgoQueryOrderListRequest, AlgoQueryOrderListResponse),
      QV_TCP_ROUTE("AlgoQueryEntrustIdList", Upstream::Trade, AlgoQueryEntrustIdListRequestMsgType, AlgoQueryEntrustIdListRequest, AlgoQueryEntrustIdListResponse),
      QV_TCP_ROUTE("TradeSubscribe", Upstream::Trade, TradeSubscribeRequestMsgType, HeartBeat, CommonBoolResponse),
      QV_TCP_ROUTE("TradeUnsubscribe", Upstream::Trade, TradeUnsubscribeRequestMsgType, HeartBeat, CommonBoolResponse),
  };
  // Returns a reference to the static vector, so callers copy nothing. The reference can be kept
  // for as long as the program runs.
  return table;
}

#undef QV_TCP_ROUTE
#undef QV_DQ_ROUTE

}  // namespace

// Exposes the same static table as Table(), in the order FindRoute compares it. Code that walks
// the routes, for a listing or a test, sees exactly the rows that requests can reach.
const std::vector<LocalRoute>& LocalRoutes() { return Table(); }

// Finds a route by a linear scan of the table, checking each row in turn. Matching is exact and
// case-sensitive, with no trimming. An empty name matches nothing, because no row's name or alias
// is empty. The result points into the static table and must not be freed by the caller.
const LocalRoute* FindRoute(bool hq, const std::string& name) {
  // Walks every row on each lookup, without an index. The first row that passes both checks wins.
  for (const LocalRoute& route : Table()) {
    // `route.upstream != Upstream::Trade` is true for Quote and Dq rows and false for Trade rows.
    // The row is skipped when this group flag differs from `hq`. Example: with hq=false and the
    // Pushsubscribe row, true != false, so the row is skipped. With hq=true and the BasicQot row,
    // true == true, so the name is compared.
    if ((route.upstream != Upstream::Trade) != hq) continue;
    if (name == route.name || (route.alias != nullptr && name == route.alias)) return &route;
  }
  // Reached when no row in the requested group has this name or alias. The caller must treat null
  // as an unknown route.
  return nullptr;
}

}  // namespace DEVezoROR
