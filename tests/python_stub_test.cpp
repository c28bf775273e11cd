// The stub file shipped with the module declares every add_* method exactly as the record
// descriptions define its parameters, and the text signatures follow the same descriptions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bindings/python/parameters.h"
#include "from_config/component_kinds.h"

namespace tidewell::python {
namespace {

std::string stub_text() {
  std::ifstream file(TIDEWELL_SOURCE_DIR "/src/bindings/python/tidewell.pyi");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(PythonStub, DeclaresEveryAddMethodAsDescribed) {
  const std::string stub = stub_text();
  ASSERT_FALSE(stub.empty());
  for_each_kind([&]<typename Kind>() {
    EXPECT_NE(stub.find(stub_method<Kind>()), std::string::npos) << "expected in tidewell.pyi:\n"
                                                                 << stub_method<Kind>();
    return true;
  });
}

}  // namespace
}  // namespace tidewell::python
