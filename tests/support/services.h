// Host services for a while: a guard that remembers the services in place
// when it is made and puts them back when it goes out of scope, so that a
// table row, a benchmark run or a soak run can install its own set and leave
// the one around it as it was.
//
//   {
//       ScopedServices scope;
//       scope.install(cable).install(clock);
//       ... the core uses cable and clock ...
//   }   // the earlier port and clock are back
#pragma once

#include "host/host.h"

namespace tov::test {

class ScopedServices {
public:
    ScopedServices() : saved_(host::installed_services()) {}
    ~ScopedServices() { host::install(saved_); }
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

    // Installs one service (host::install) for the guard's lifetime.
    template <class Service>
    ScopedServices& install(Service& service) {
        host::install(service);
        return *this;
    }

private:
    host::Services saved_;
};

}  // namespace tov::test
