// The comment tools start as a C program does: the only library they load is the C library,
// and they run no static constructors (the C++ runtime's own included).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Startup, OnlyTheCLibraryAndNoStaticConstructors) {
  for (const std::string program : {NOTEWRITE_PATH, NOTEREAD_PATH}) {
    SCOPED_TRACE(program);
    const pixtest::RunResult dynamic = pixtest::run({"/usr/bin/readelf", "-d", program});
    if (dynamic.status != 0) GTEST_SKIP() << "no readelf: " << dynamic.err;
    std::vector<std::string> needed;
    for (const std::string &line : lines(dynamic.out)) {
      const size_t open = line.find("(NEEDED)");
      if (open == std::string::npos) continue;
      const size_t start = line.find('[') + 1;
      needed.push_back(line.substr(start, line.find(']') - start));
    }
    for (const std::string &lib : needed)
      if (lib.rfind("libasan", 0) == 0 || lib.rfind("libubsan", 0) == 0)
        GTEST_SKIP() << "the sanitizers' runtimes bring the C++ library";
    ASSERT_FALSE(needed.empty());
    for (const std::string &lib : needed) EXPECT_EQ(lib.rfind("libc.so", 0), 0u) << lib;

    const pixtest::RunResult symbols = pixtest::run({"/usr/bin/readelf", "-Ws", program});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    EXPECT_EQ(symbols.out.find("_GLOBAL__sub_I"), std::string::npos);
  }
}

}  // namespace
