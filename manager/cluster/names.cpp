#include "manager/cluster/names.hpp"

#include "manager/home.hpp"

namespace vorn::ai::cluster {

bool is_plain_name(std::string_view text) {
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return home::is_plain_name(text);
}

}  // namespace vorn::ai::cluster
