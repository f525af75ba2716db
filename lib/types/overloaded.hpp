#pragma once
// A visitor built from lambdas, for std::visit.

namespace kestro::types {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kestro::types
