#pragma once
// Errors are values: a Result holds either the value or the error's display text.
#include <expected>
#include <string>

namespace marvolin {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> error(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace marvolin
