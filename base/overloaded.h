#pragma once
// Overloaded: one visitor from several lambdas, for std::visit over a variant.
//
//   std::visit(base::Overloaded{[](const A&) {...}, [](const B&) {...}}, value);

namespace varnel::base {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace varnel::base
