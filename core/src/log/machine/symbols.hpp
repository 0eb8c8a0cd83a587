#pragma once
// The names of the functions that return addresses lie in, read from each
// image's symbol table on the first failure rather than exported from the
// program: a loaded image that names nothing keeps every start free of the
// names' lookups.
#include <cstdint>
#include <string>

namespace core::log::machine {

// The mangled name of the function holding `pc`; empty when no symbol table
// names it (a stripped image, or memory that ran out while reading one).
std::string symbol_at(std::uintptr_t pc);

}  // namespace core::log::machine
