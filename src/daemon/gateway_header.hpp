#pragma once

namespace tarnwick {

// Fills the gateway header from the appliance id: the first line of the id
// file as one 16-byte read gives it, or twelve zeros without the file.
void build_gateway_header();
void build_gateway_header_from(const char* id_file);

}  // namespace tarnwick
