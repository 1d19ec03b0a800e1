// The worked example; see worked_example.h.
#include "worked_example.h"

namespace fleetkit {

CompressorSettings example_settings() { return {2, 1, {{"celsius", "c1"}}, {{"online", "1"}, {"ok", "0"}}}; }

Fact example_fact() {
  // The fields follow Fact's order, ending with aid. The fact's state "ONLINE" and the first
  // reading's "OK" are upper case, while the settings map lower-case names.
  return {"node7",
          "ONLINE",
          1700000000.0,
          {{"t1", "OK", 21.5, "Celsius"}, {"h", "ok", 1000.0, "m/s2"}, {"d", "ok", -0.125, "1000m"}},
          "hi",
          "https://s1",
          "xyz",
          305419896};
}

}  // namespace fleetkit
