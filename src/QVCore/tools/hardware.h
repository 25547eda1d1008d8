#pragma once

class Hardware {
 public:
  // Processors currently online (at least 1). Any thread.
  static int GetCPUs();
};
