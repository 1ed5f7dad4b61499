#include "knobwatch/Config.h"
#include "knobwatch/Daemon.h"

// The service-button daemon: everything comes from its configuration file.
int main() { return knob::runKnobwatch(knob::kConfigPath); }
