#pragma once

// The core facade: the one entry point a host program (the console, a
// graphical front end) drives the gateway core through. Flat functions with C
// linkage, C types only, and one opaque handle.
//
// Thread contract: the host calls the facade from one thread at a time (the
// console calls it from its main thread only); the facade keeps no lock of
// its own around the last-error text, the status report or the orchestrator.
// core_get_logcache may run while core threads log (the cache has its own
// lock), but its result text is for one caller at a time.
//
// Text arguments are UTF-8 and may be NULL; NULL is taken as the empty text.
// Every function that takes a Context needs one returned by core_init and not
// yet given to core_cleanup; only core_cleanup also accepts NULL.
//
// Last error: every function except core_version_str, core_getlasterr and
// core_get_logcache empties the process-wide last-error text first; the
// failures of the call fill it. Secrets (passwords, SMS codes, the login
// token, keys) never reach a log record or a returned text: they show as "*"
// when set and "empty" when not.
//
// Lifetime of returned texts:
// - core_version_str: the whole process;
// - core_get_password: until the stored password changes (core_login,
//   core_logout) or core_cleanup;
// - core_getlasterr: until the next facade call other than core_version_str,
//   core_getlasterr and core_get_logcache;
// - core_get_info: until the next core_get_info;
// - core_get_logcache: until the next core_get_logcache.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The orchestrator behind the facade; hosts never look inside it.
typedef void* Context;

// "2.2.0"; a static text.
const char* core_version_str(void);

// Parses the flags (left in argv; argv's entries are re-pointed at copies
// that live as long as the process), sets up logging and creates the
// orchestrator. Once per process.
// Log records reach standard error only with --alsologtostderr or
// --logtostderr (or an explicit --stderrthreshold). Crash signals (SIGSEGV,
// SIGABRT, SIGBUS, SIGILL, SIGFPE) are reported as ERROR records; SIGTERM
// and SIGINT keep what the host had installed before this call, so install
// an orderly stop for them first.
Context core_init(int argc, char** argv);

// Platform domain, local service addresses (ip:port), device number, the
// platform public key (a file, or the built-in key of the domain's
// environment when the path is empty) and the developer private key.
bool core_init_options(Context ctx, const char* c_domain, const char* c_platPubKeyPath,
                       const char* c_privateKeyPath, const char* c_listenIp, int listenHttpPort,
                       int listenTcpPort);

// Peer-certificate check of both platform REST clients; switching it off
// logs a WARNING.
void SetSSLVerify(Context ctx, bool enable);

// CA bundle file the platform REST clients verify the peer against (the
// configuration's caFile). An empty text changes nothing: the clients keep
// the newest system bundle they chose when they were made.
void core_set_ssl_file(Context ctx, const char* path);

// -1 the query failed; else 0 not applied, 1 under review, 2 approved.
int core_permission_check(Context ctx, const char* c_mobile, const char* c_countryCode,
                          int timeout_sec);

// -1 the query failed; 0 this device is not bound; 1 bound.
int core_bind_check(Context ctx, const char* c_mobile, const char* c_countryCode, int timeout_sec);

// Asks the platform to send an SMS code to the mobile number.
bool core_bind_authcode(Context ctx, const char* mobile, const char* countryCode, int timeout_sec);

// Binds this device with the SMS code.
bool core_bind(Context ctx, const char* c_authCode, int timeout_sec);

// Platform login; c_password is the plain password or the remembered form
// core_get_password gave earlier.
bool core_login(Context ctx, const char* c_mobile, const char* c_countryCode, const char* c_password,
                int timeout_sec);

// The stored login password in its platform-encrypted form; empty when none.
const char* core_get_password(Context ctx);

// Forgets the login token, account, trade-login flag and password; sends
// nothing.
void core_logout(Context ctx);

// Sources, fixed addresses, reconnect time limit and both server lists.
bool core_net_init(Context ctx, const char* c_tradeSource, const char* c_tradeSourceLock,
                   const char* c_quoteReqSourceLock, const char* c_quotePushSourceLock,
                   int retryConnectTime, int timeout_sec);

// Starts the reconnect thread, then every link and service. 0 when nothing
// failed; else 1 per failed upstream link plus 100 per failed local service.
int core_net_start(Context ctx, int timeout_sec);

// Stops the reconnect thread, then every link and service.
bool core_net_close(Context ctx, int timeout_sec);

bool core_trade_login(Context ctx, const char* c_password, int timeout_sec);
bool core_trade_logout(Context ctx, int timeout_sec);

// Status report: a JSON object of 19 members in byte order of their keys,
// indented by 4 blanks; the login token shows only as "*" or "empty".
const char* core_get_info(Context ctx);

const char* core_getlasterr(void);

// The cached log lines (graphical hosts only), oldest first, each ended by a
// line feed; empties the cache.
const char* core_get_logcache(void);

// Ends the core: arms a watchdog that ends the process with status 10001
// after 3 seconds, destroys the orchestrator (ctx may be NULL) and shuts
// logging down.
void core_cleanup(Context ctx);

#ifdef __cplusplus
}
#endif
