// The collaborators the module hands every provider it makes.
#pragma once

#include <memory>

#include "authprovider/AuthDependencies.h"

std::shared_ptr<const vyr::zph::authprovider::AuthDependencies> zph_module_dependencies();
