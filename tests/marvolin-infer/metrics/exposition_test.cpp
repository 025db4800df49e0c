// The exposition text: escaping of label values and HELP texts, number forms, sample lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "marvolin-infer/src/metrics/exposition.h"

namespace marvolin::infer::metrics {
namespace {

TEST(Exposition, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string in, label, help;
  };
  // The last row packs all three special characters: quote, backslash and line feed grow to six
  // characters as a label but five as help, where the quote stays bare. A backslash made by
  // escaping must not be escaped again, which separate replacement passes in the wrong order would
  // do.
  const Case cases[] = {
      {"plain/repo-1.2", "plain/repo-1.2", "plain/repo-1.2"},
      {"", "", ""},
      {"a\"b", "a\\\"b", "a\"b"},  // a quote matters only inside label values
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n", "\\\\n", "\\\\n"},  // a literal backslash-n stays distinguishable from a line feed
      {"tab\tand\rcr", "tab\tand\rcr", "tab\tand\rcr"},
      {"ünïcode · ok", "ünïcode · ok", "ünïcode · ok"},
      {"\"\\\n", "\\\"\\\\\\n", "\"\\\\\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_label_value(c.in), c.label);
    EXPECT_EQ(escape_help(c.in), c.help);
  }
}

TEST(Exposition, ValuesAndLines) {
  EXPECT_EQ(format_value(0), "0");
  EXPECT_EQ(format_value(42), "42");
  EXPECT_EQ(format_value(0.25), "0.25");
  EXPECT_EQ(format_value(0.001), "0.001");
  EXPECT_EQ(format_value(34312192), "34312192");
  // This is 2^53 - 1, up to which a double holds each integer exactly; it must print with all
  // sixteen digits and no exponent.
  EXPECT_EQ(format_value(9007199254740991.0), "9007199254740991");
  EXPECT_EQ(format_value(1e21), "1e+21");
  EXPECT_EQ(format_value(5.7378e-05), "5.7378e-05");
  EXPECT_EQ(format_value(-3.5), "-3.5");
  EXPECT_EQ(format_value(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(format_value(std::nan("")), "NaN");

  // The writer gathers everything into one text, compared whole at the end, so call order, label
  // order and the final line feed all count.
  ExpositionWriter w;
  w.family("x_total", "counter", "Some\nhelp \\ here.");
  w.sample("x_total", {}, 3);
  w.sample("x_total", {{"model", "a\"b"}, {"kind", "embed"}}, 1.5);
  // The separate pair goes after the ordinary labels, which is how a bucket gets its le last.
  w.sample("x_bucket", {{"kind", "embed"}}, {"le", "+Inf"}, 7);
  EXPECT_EQ(w.text(),
            "# HELP x_total Some\\nhelp \\\\ here.\n"
            "# TYPE x_total counter\n"
            "x_total 3\n"
            "x_total{model=\"a\\\"b\",kind=\"embed\"} 1.5\n"
            "x_bucket{kind=\"embed\",le=\"+Inf\"} 7\n");
}

}  // namespace
}  // namespace marvolin::infer::metrics
