/*
 * Builds the text of a metrics page in memory. ExpositionWriter appends to one string in call
 * order: family() opens a metric with its header lines, and the sample() calls after it add the
 * values, so a metric's samples must directly follow its header. Label values, help texts and
 * numbers pass through the helpers above it on the way. Metric and label names are copied as they
 * are, so callers must pass well-formed ones.
 */
#include "marvolin-infer/src/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace marvolin::infer::metrics {

namespace {

// Backslash and line feed always; the double quote only where it would end a label value.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }
std::string escape_help(std::string_view help) { return escaped(help, false); }

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  // to_chars would spell these "inf" and "-inf", which is not the spelling the format uses.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers that a double holds exactly print as integers (byte counts, totals).
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // The bound is 2^53, well inside long long, so the cast cannot overflow: 1536.0 prints as
    // 1536, while 0.25 goes on to the general form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
    return std::string(buf, end);
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += escape_help(help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void ExpositionWriter::labels(std::initializer_list<Label> labels, const Label* extra) {
  // Without labels the braces are left out too, as in "name 5".
  if (labels.size() == 0 && !extra) return;
  text_ += '{';
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) text_ += ',';
    first = false;
    text_ += l.first;
    text_ += "=\"";
    text_ += escape_label_value(l.second);
    text_ += '"';
  };
  for (const auto& l : labels) one(l);
  if (extra) one(*extra);
  text_ += '}';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> l, double value) {
  text_ += name;
  labels(l, nullptr);
  text_ += ' ';
  text_ += format_value(value);
  text_ += '\n';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> l, Label extra, double value) {
  text_ += name;
  labels(l, &extra);
  text_ += ' ';
  text_ += format_value(value);
  text_ += '\n';
}

}  // namespace marvolin::infer::metrics
