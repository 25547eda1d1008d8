#pragma once

// The environment variable through which a console test hands the tests'
// build of the console program (qv_gateway_for_tests) the feature
// environment's interface address. The gateway program itself reads no such
// variable.

namespace consoletest {

inline constexpr const char* kFeatureInterfaceEnv = "QV_TEST_FEATURE_INTERFACE_ADDR";

}  // namespace consoletest
