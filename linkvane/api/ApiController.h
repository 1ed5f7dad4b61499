#pragma once

#include "common/apiserver/ApiController.h"

namespace veltra::qevo {

using apiserver::ApiController;

}  // namespace veltra::qevo
