#pragma once
// The tile shader factory: the compile road of tile render pipelines. It shares the compile front,
// trace identifier and function-object queue of every user shader factory; its own pipeline roads come
// with the tile pipelines.
#include "compiler/user_shader_factory.h"

namespace Tarn {

class UserTileShaderFactory : public UserShaderFactory {
public:
    using UserShaderFactory::UserShaderFactory;
};

}  // namespace Tarn
