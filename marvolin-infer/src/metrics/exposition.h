#pragma once
// Prometheus text exposition format 0.0.4: families, samples and the escaping the format asks
// for. Written by hand: the format is a few lines of rules and no Debian library offers it for
// C++ without a client library's own registry and threads.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace marvolin::infer::metrics {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as it stands between the quotes: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escape_help(std::string_view help);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN", else the shortest
// decimal that reads back as the same double.
std::string format_value(double value);

using Label = std::pair<std::string_view, std::string_view>;

class ExpositionWriter {
 public:
  // "# HELP" and "# TYPE" lines; type is counter, gauge, histogram or untyped.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // The same with one more label appended (a histogram's "le").
  void sample(std::string_view name, std::initializer_list<Label> labels, Label extra, double value);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void labels(std::initializer_list<Label> labels, const Label* extra);
  std::string text_;
};

}  // namespace marvolin::infer::metrics
