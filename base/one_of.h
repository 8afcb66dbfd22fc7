#pragma once
// OneOf: the case accessors of a record that holds exactly one of several cases in
// a `std::variant` member named `value`. The record derives from OneOf<itself>:
//
//   struct Signal : base::OneOf<Signal> {
//     struct Stop {...};
//     struct Exit {...};
//     std::variant<Stop, Exit> value;
//     bool operator==(const Signal&) const = default;
//   };
//   if (const auto* exit = signal.as<Signal::Exit>()) ...
//
// Thread safety: none of its own; as the record.

#include <variant>

namespace varnel::base {

template <class Self>
struct OneOf {
  // The payload when the record holds that case, else nullptr.
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&self().value);
  }
  template <class Case>
  Case* as() {
    return std::get_if<Case>(&static_cast<Self&>(*this).value);
  }
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(self().value);
  }

  bool operator==(const OneOf&) const = default;

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace varnel::base
