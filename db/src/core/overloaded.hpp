#pragma once

// Overloaded{f, g, ...}: one callable made of several lambdas, for std::visit over a variant.

namespace tessaradb {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tessaradb
