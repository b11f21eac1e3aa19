#pragma once

namespace zolt {

class MainWindow;

// "Add Instance": registers a staff member with this machine's public address and puts the
// instance on the local list.
void add_instance(MainWindow& window);

}  // namespace zolt
