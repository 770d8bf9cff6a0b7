#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/numbers.h"

namespace kovira {
namespace {

TEST(Clamp, Table) {
  EXPECT_EQ(clamp(5, 10, 0), 10);  // low above high gives low
  EXPECT_EQ(clamp(7, 0, 10), 7);
  EXPECT_EQ(clamp(-1, 0, 10), 0);
  EXPECT_EQ(clamp(11, 0, 10), 10);
  EXPECT_FALSE(std::signbit(clamp(-0.0, 0, 10)));  // a negative zero comes out as +0
  EXPECT_TRUE(std::isnan(clamp(std::nan(""), 0, 10)));
  EXPECT_TRUE(std::isnan(clamp(1, std::nan(""), 10)));
  EXPECT_TRUE(std::isnan(clamp(1, 0, std::nan(""))));
}

TEST(Field, LowerCaseFirstThenCapitalised) {
  const json::Object both{{"speed", 2.0}, {"Speed", 3.0}};
  EXPECT_EQ(field(both, "speed", 1), 2);
  const json::Object capital{{"Speed", 3.0}};
  EXPECT_EQ(field(capital, "speed", 1), 3);
  // Present but not numeric: the default, without looking at the other form.
  const json::Object fast{{"speed", "fast"}, {"Speed", 3.0}};
  EXPECT_EQ(field(fast, "speed", 1), 1);
  const json::Object w{{"W", "640"}};
  EXPECT_EQ(field(w, "w", 0), 640);
  EXPECT_EQ(field(json::Object{}, "trimStart", 0.5), 0.5);
}

TEST(Decimal4, Table) {
  EXPECT_EQ(decimal4(10), "10.0000");
  EXPECT_EQ(decimal4(0.15), "0.1500");
  EXPECT_EQ(decimal4(2.123456), "2.1235");
  EXPECT_EQ(decimal4(-1.5), "-1.5000");
  EXPECT_EQ(decimal4(0), "0.0000");
  EXPECT_EQ(decimal4(1e6), "1000000.0000");
  // Every digit of a large magnitude, and the four after the point.
  const std::string large = decimal4(-1e300);
  EXPECT_EQ(large.size(), 1u + 301u + 5u);
  EXPECT_EQ(large.rfind("-100000000000000005250476025520442", 0), 0u) << large;
  EXPECT_EQ(large.substr(large.size() - 5), ".0000");
  EXPECT_EQ(decimal4(1.7976931348623157e308).size(), 309u + 5u);
}

}  // namespace
}  // namespace kovira
