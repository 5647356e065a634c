// What a test or program sets about Windows Firewall's product registration (um/netfw.h).
#pragma once

#include <filesystem>
#include <string>

namespace um::control {

// The shared list this process registers in and reads (its directory must exist); an empty path
// goes back to the file NP_FIREWALL_PRODUCTS names, and without it to no list.
void set_firewall_product_list(std::filesystem::path file);

// Removes every registration with this display name from the list, as Windows Firewall does when
// it drops a product, while the registration objects stay held. Returns how many were removed.
unsigned drop_firewall_products(const std::u16string& name);

}  // namespace um::control
