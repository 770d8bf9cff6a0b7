// HTTP dates: writing the preferred form and reading the three accepted forms.
#include "http/dates.h"

#include <cstdio>
#include <string>

#include "http/http.h"

namespace kovira::http {
namespace {

// Converts between Unix seconds and HTTP date text, always in UTC and without the C library's time
// zone or locale. httpDate splits the seconds into days and time of day and turns the days into a
// civil date. parseHttpDate tries the three forms in turn, each with a fresh Cursor, and hands the
// fields to assemble, which checks their ranges before doing the reverse sum. The name tables
// serve both directions, so their order fixes the weekday and month numbers.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. 1970-01-01 is thus day 306 of 1969, and the final sum comes to 0.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the era's final
  // day: for 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kLengths[m - 1];
}

// A small cursor over the text with the pieces the three forms are made of.
struct Cursor {
  std::string_view s;
  bool literal(std::string_view word) {
    // substr clamps to what is left, so short text simply fails to match. On failure s stays as it
    // was, which lets oneOf try the next word.
    if (s.substr(0, word.size()) != word) return false;
    s.remove_prefix(word.size());
    return true;
  }
  // Takes exactly this many digits, with no sign or blank. On failure s is untouched but out may
  // have changed.
  bool number(int digits, int& out) {
    if (s.size() < static_cast<std::size_t>(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(static_cast<std::size_t>(digits));
    return true;
  }
  bool oneOf(const char* const* words, int count, int& index) {
    for (int i = 0; i < count; ++i)
      if (literal(words[i])) {
        index = i;
        return true;
      }
    return false;
  }
  bool clock(int& h, int& mi, int& se) {
    return number(2, h) && literal(":") && number(2, mi) && literal(":") && number(2, se);
  }
};

std::optional<std::int64_t> assemble(std::int64_t year, int month, int day, int h, int mi, int se) {
  // The month is an index from 0 and must be checked first, since daysIn uses it to index its
  // table. A leap second, "23:59:60", is refused.
  if (month < 0 || month > 11 || day < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month + 1)) ||
      h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  return daysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 + h * 3600 +
         mi * 60 + se;
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t rest = unixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1 with
  // 86399 seconds, 23:59:59 on 31 December 1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // days % 7 may be as low as -6; adding 11, Thursday's 4 plus 7, keeps the sum positive. Day -1
  // gives 10 % 7 = 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[weekday], day, kMonths[month - 1],
                static_cast<long long>(year), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  int weekday, day, month, year, h, mi, se;
  {
    Cursor c{text};
    // The weekday must be a known name but is not compared with the date. "Sunday, " passes "Sun"
    // and then fails at the comma, which leaves it to the next form.
    if (c.oneOf(kDays, 7, weekday) && c.literal(", ") && c.number(2, day) && c.literal(" ") &&
        c.oneOf(kMonths, 12, month) && c.literal(" ") && c.number(4, year) && c.literal(" ") && c.clock(h, mi, se) &&
        c.literal(" GMT") && c.s.empty())
      return assemble(year, month, day, h, mi, se);
  }
  {
    // Two-digit years from 69 up fall in the 1900s, the others in the 2000s: 69 is 1969 and 68 is
    // 2068.
    Cursor c{text};
    if (c.oneOf(kLongDays, 7, weekday) && c.literal(", ") && c.number(2, day) && c.literal("-") &&
        c.oneOf(kMonths, 12, month) && c.literal("-") && c.number(2, year) && c.literal(" ") && c.clock(h, mi, se) &&
        c.literal(" GMT") && c.s.empty())
      return assemble(year >= 69 ? 1900 + year : 2000 + year, month, day, h, mi, se);
  }
  {
    Cursor c{text};
    // This form names no zone and is read as UTC like the others. A second blank after the month
    // announces a one-digit day, as in "Nov  6".
    if (c.oneOf(kDays, 7, weekday) && c.literal(" ") && c.oneOf(kMonths, 12, month) && c.literal(" ")) {
      // The day is padded with a blank to two places.
      bool ok = c.literal(" ") ? c.number(1, day) : c.number(2, day);
      if (ok && c.literal(" ") && c.clock(h, mi, se) && c.literal(" ") && c.number(4, year) && c.s.empty())
        return assemble(year, month, day, h, mi, se);
    }
  }
  return std::nullopt;
}

}  // namespace kovira::http
