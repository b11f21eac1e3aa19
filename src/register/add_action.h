#pragma once

namespace zolt {

// "Add Instance": registers a staff member with this machine's public address and puts the
// instance on the local list.
void add_instance();

}  // namespace zolt
