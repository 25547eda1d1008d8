# Values the gateway shares with the broker's platform and with the user's own
# programs. The defaults are placeholders: production and test hosts lie under
# the reserved .invalid domain, and the feature environment is 127.0.0.1, where
# the simulated broker (tools/sim_broker) stands in for the platform with these
# same values. Set the real ones at configure time, e.g.
#   cmake -S . -B build -DQV_PRODUCT_API_HOST=... -DQV_KEY_BASE64=...
# They are compiled in and never logged nor put in an error text.

set(QV_PRODUCT_API_HOST "qvopenapi.prod.invalid" CACHE STRING
  "Production platform API host name (a domain containing it is the production environment)")
set(QV_TEST_API_HOST "qvopenapi.test.invalid" CACHE STRING
  "Test platform API host name")
set(QV_FEATURE_API_HOST "127.0.0.1" CACHE STRING
  "Feature platform API host name")
set(QV_PRODUCT_INTERFACE_ADDR "https://qvinterface.prod.invalid" CACHE STRING
  "Production interface address (scheme and host, no trailing /)")
set(QV_TEST_INTERFACE_ADDR "https://qvinterface.test.invalid" CACHE STRING
  "Test interface address")
set(QV_FEATURE_INTERFACE_ADDR "https://127.0.0.1:18443" CACHE STRING
  "Feature interface address; the simulated broker's platform port by default")

set(QV_KEY_BASE64 "cXYtZ2F0ZXdheS1kZW1vLWtleS0wMDAx" CACHE STRING
  "Trade-password key shared with the user's programs: Base64 of 24 AES key bytes")
set(QV_SIGN_KEY_BASE64 "cXYtZGVtby1zaWdua2V5MQ==" CACHE STRING
  "Permission-query sign key: Base64 of 16 AES key bytes")
set(QV_SIGN_SALT "0123456789abcdef0123456789abcdef" CACHE STRING
  "Permission-query sign salt: 32 hexadecimal digits, used as text")

set(QV_PLAT_PUBKEY_ONLINE
  "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC6NRrWYLL6/XgOhLsVrkvN90BOtGylBDJ2NNZWmflP7khmsp0d+584hwj0LcfbxzGJNJOv1D4P6vKM4vxoFNiPOG/FSGdimQWFlQcGKuI47qS/ops1Gr0wuaolr7d1OTlDcTtm68uFLgdbhU7jpag8Yz/KYtwV5/KUjdli+O6AiQIDAQAB"
  CACHE STRING "Built-in production platform public key: one-line Base64 of its DER SubjectPublicKeyInfo")
set(QV_PLAT_PUBKEY_TEST
  "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDH65jXBVlCcyBfGlxbef1sh4vVNLnKx28gdpWRCVY/PCZ7V76rwN9ZFwm+a6s2OqOW92QqYCtcDWt6AlIYaLrRET9kam5UIvlXdj5UZiDt1/0NJt2zR9EOiyMvs9myq6GRxd2dMpfUvpBRzQMTcKjc2L2+iVxCetudZ4amxMOq1QIDAQAB"
  CACHE STRING "Built-in platform public key of the test and feature environments")

set(QV_DOC_URL "https://docs.qvgateway.invalid/openapi" CACHE STRING
  "Documentation address shown on the console")
set(QV_APPLY_URL "https://apply.qvgateway.invalid/openapi" CACHE STRING
  "Where a user applies for API permission")
# Addresses written into the config.xml template: the two platform
# addresses a user chooses between for `domain`, and the opening guide that
# tells how to make the developer key.
set(QV_PRODUCT_DOMAIN "https://${QV_PRODUCT_API_HOST}" CACHE STRING
  "Production platform address shown in the config.xml template")
set(QV_TEST_DOMAIN "https://${QV_TEST_API_HOST}" CACHE STRING
  "Test platform address shown in the config.xml template")
set(QV_GUIDE_URL "https://docs.qvgateway.invalid/openapi/guide" CACHE STRING
  "Opening guide (how to make the developer key) shown in the config.xml template")

set(QV_SETTINGS_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/QVBuildSettings.h.in
  ${QV_SETTINGS_DIR}/QVBuildSettings.h @ONLY)
