#pragma once
// A map from name to text in ascending byte order of the names: the form in which small JSON
// objects of texts (inject filters, key-value pairs, header and environment maps) are read,
// kept and written.

#include <functional>
#include <map>
#include <string>

namespace kestro {

using TextMap = std::map<std::string, std::string, std::less<>>;

}  // namespace kestro
