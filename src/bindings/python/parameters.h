// The Python face of the component kinds, derived from the record descriptions: the
// parameter list of each add_* method (the record's fields, then the settings the kind takes
// from Python), its text signature and its entry in the stub file. Free of Python.h, so that
// a test can hold the stub file against the same description.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "config/config.h"

namespace tidewell::python {

// How a field type appears in the stub file; an optional field's parameter defaults to None.
template <typename Type>
struct ParameterType;
template <>
struct ParameterType<std::string> {
  static constexpr std::string_view stub = "str";
};
template <>
struct ParameterType<double> {
  static constexpr std::string_view stub = "_Float";
};
template <>
struct ParameterType<bool> {
  static constexpr std::string_view stub = "bool | np.bool_";
};
template <>
struct ParameterType<std::optional<double>> {
  static constexpr std::string_view stub = "_Float | None";
};
template <>
struct ParameterType<std::optional<std::string>> {
  static constexpr std::string_view stub = "str | None";
};
template <>
struct ParameterType<std::optional<bool>> {
  static constexpr std::string_view stub = "bool | np.bool_ | None";
};

// The fields of `fields` that are optional (or, with Optional false, required), in order.
template <bool Optional, typename Fields>
constexpr auto fields_that_are_optional(const Fields& fields) {
  return std::apply(
      [](const auto&... described) {
        return std::tuple_cat([&] {
          using FieldType = typename std::remove_cvref_t<decltype(described)>::FieldType;
          if constexpr (kIsOptional<FieldType> == Optional) {
            return std::tuple{described};
          } else {
            return std::tuple<>{};
          }
        }()...);
      },
      fields);
}

// The parameters of a kind's add_* method, as field descriptions, in order: the record's
// required fields, the settings the kind takes from Python, then the record's optional
// fields, so that a field added to a record as optional keeps every existing positional call
// meaning what it meant.
template <typename Kind>
constexpr auto parameters() {
  constexpr auto& fields = RecordDescription<typename Kind::Record>::fields;
  return std::tuple_cat(fields_that_are_optional<false>(fields), Kind::python_settings,
                        fields_that_are_optional<true>(fields));
}

template <typename Kind>
inline constexpr std::size_t kParameterCount = std::tuple_size_v<decltype(parameters<Kind>())>;

// Visits every parameter's name, stub type and optionality, in order.
template <typename Kind, typename Visit>
constexpr void for_each_parameter(Visit&& visit) {
  std::apply(
      [&](const auto&... described) {
        (..., visit(std::string_view(described.name),
                    ParameterType<typename std::remove_cvref_t<decltype(described)>::FieldType>::stub,
                    kIsOptional<typename std::remove_cvref_t<decltype(described)>::FieldType>));
      },
      parameters<Kind>());
}

template <typename Kind>
constexpr std::array<const char*, kParameterCount<Kind>> parameter_names() {
  return std::apply([](const auto&... described) { return std::array{described.name...}; }, parameters<Kind>());
}

// Optional parameters come last, so the required ones are the leading ones.
template <typename Kind>
constexpr std::size_t required_parameter_count() {
  std::size_t required = 0;
  for_each_parameter<Kind>([&](std::string_view, std::string_view, bool optional) { required += optional ? 0 : 1; });
  return required;
}

// Texts built at compile time: Write::write(out) calls out(piece) for each piece in order,
// once to count and once to copy; the result is NUL-terminated.
template <typename Write>
consteval auto render() {
  struct Counter {
    std::size_t size = 0;
    constexpr void operator()(std::string_view piece) { size += piece.size(); }
  };
  constexpr std::size_t size = [] {
    Counter counter;
    Write::write(counter);
    return counter.size;
  }();
  struct Copier {
    std::array<char, size + 1> text{};
    std::size_t at = 0;
    constexpr void operator()(std::string_view piece) {
      for (char c : piece) text[at++] = c;
    }
  };
  Copier copier;
  Write::write(copier);
  return copier.text;
}

// "PySignalProcessor.add_filter()", as the argument errors name the method.
template <typename Kind>
struct FullName {
  static constexpr void write(auto& out) {
    out("PySignalProcessor.");
    out(Kind::python_method);
    out("()");
  }
};

// The docstring that holds only the text signature, "add_filter($self, id, ..., fs)\n--\n\n".
template <typename Kind>
struct TextSignature {
  static constexpr void write(auto& out) {
    out(Kind::python_method);
    out("($self");
    for_each_parameter<Kind>([&](std::string_view name, std::string_view, bool optional) {
      out(", ");
      out(name);
      if (optional) out("=None");
    });
    out(")\n--\n\n");
  }
};

template <typename Kind>
inline constexpr auto kFullName = render<FullName<Kind>>();
template <typename Kind>
inline constexpr auto kTextSignature = render<TextSignature<Kind>>();

// The method's entry in tidewell.pyi, one parameter a line.
template <typename Kind>
std::string stub_method() {
  std::string text = "    def ";
  text += Kind::python_method;
  text += "(\n        self,\n";
  for_each_parameter<Kind>([&](std::string_view name, std::string_view type, bool optional) {
    text.append("        ").append(name).append(": ").append(type);
    if (optional) text += " = None";
    text += ",\n";
  });
  text += "    ) -> None: ...\n";
  return text;
}

}  // namespace tidewell::python
