#pragma once

// config.xml: the configuration values, the built-in template, reading,
// the checked and atomic write-back, and the checks of values the start
// cannot go on with.
//
// Thread contract: everything here runs on the main thread only (the console
// reads and writes the file and the values; the core receives copies). No
// lock.

#include <map>
#include <string>

namespace config {

// One text per key of config.xml, mirroring its element. Defaults are set
// before main runs; only listenIp, listenHttpPort, listenTcpPort and logPath
// are non-empty.
extern std::string mobile;
extern std::string countryCode;
extern std::string rememberPassword;
extern std::string rememberPasswordCache;
extern std::string domain;
extern std::string tradeSource;
extern std::string listenIp;
extern std::string listenHttpPort;
extern std::string listenTcpPort;
extern std::string platPubKeyPath;
extern std::string privateKeyPath;
extern std::string logPath;
extern std::string logLevel;
extern std::string logCleaner;
extern std::string logToConsole;
extern std::string disableSSLVerify;
extern std::string tradeSourceLock;
extern std::string quoteSourceLock;
extern std::string quoteReqSourceLock;
extern std::string quotePushSourceLock;
extern std::string retryConnectTime;
extern std::string mockPermissionCheck;
extern std::string mockDeviceCheck;
// CA bundle the platform client verifies the platform's certificate
// against; empty keeps the system's bundle.
extern std::string caFile;

}  // namespace config

namespace appconfig {

// The file name, relative to the working directory for every read and write.
inline constexpr const char* config_xml = "config.xml";

// Every key, in ascending byte order, with the value it mirrors.
const std::map<std::string, std::string*>& config_key();

// The template written when config.xml is missing (UTF-8, 29 lines).
const std::string& config_preset();

enum class Presence { Present, Missing, Unknown };
// Whether config.xml exists; Unknown when the working directory cannot be
// searched.
Presence ConfigPresence();

// Writes the template (atomically, mode 0600). False when it could not be
// written.
bool WriteTemplate();

enum class ReadResult { Ok, BadFile, NoRoot };
// Parses config.xml, fills the values from the root's elements and keeps the
// document for the write-backs.
ReadResult ReadAllConfig();

enum class SaveResult {
  Saved,
  Failed,  // the file could not be replaced; it is untouched
  Kept,    // the text would not read back to the same values; untouched
};
// Puts every value into the kept document (appending elements for non-empty
// values that have none), checks the text about to be written and saves it
// atomically (atomic_file.h), mode 0600 (it may hold the remembered
// password). A symbolic link config.xml stays a link: its target is
// replaced. The check parses the text as an XML reader without a DTD does
// and compares every key's value with the one meant; it also refuses a file
// that changes at every write-back and one whose values hold entity
// references the gateway cannot expand. Kept and Failed leave config.xml as
// it was; `why` (when given) then says what was found.
SaveResult WriteAllConfig(std::string* why = nullptr);

// The refusal text of a port value ("" when it is one of 1..65535 written
// in decimal digits).
std::string CheckPort(const std::string& key, const std::string& value);
// The refusal text of the values a start cannot go on with (ports, the two
// ports equal, listenIp, retryConnectTime, logCleaner, caFile); "" when all
// are usable.
std::string CheckValues();

// Whether logCleaner may be handed to the core's flag parser as it stands: a
// whole number in decimal that fits the flag (0 or less: no deletion).
bool LogCleanerUsable();

// The C library's atoi rule: leading blanks, an optional sign, then digits;
// 0 when the text does not begin with a number.
int ToInt(const std::string& text);

}  // namespace appconfig
