#include <string>

#include "QVBuildSettings.h"
#include "QVTools.h"
#include "app.h"
#include "console_io.h"

int main(int argc, char** argv) {
  const int result = App::Run(argc, argv);
  std::string out = "\n";
  if (result != 0) {
    const std::string rule(52, '=');
    out += rule + "\n";
    out += "版本号          " + App::Version() + "\n";
    out += std::string("OpenAPI在线文档 ") + QVBuildSettings::kDocUrl + "\n";
    out += rule + "\n";
  }
  console::Say(out);
  // Once the core has started, its threads may still run: leaving main would
  // destroy objects they use. quick_exit ends the process without that, after
  // flushing the console and the logs.
  if (result != 0 && AppCoreStarted()) DEVezoROR::QVTools::QuickExit(result, 0);
  return result;
}
