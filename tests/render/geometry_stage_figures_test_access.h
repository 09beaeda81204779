// Tests' access to the geometry context's figure setters: they store a bound stage's figures as they
// stand, marking nothing dirty, so that a test can change some figures of a bound stage.
#pragma once

#include "render/hw_geometry_pipeline_context.h"

namespace Tarn {

struct GeometryStageFiguresTestAccess {
    template <class Policy>
    static void replaceObjectFigures(HWGeometryPipelineContext<Policy>& g, const GeometryStageFigures& figures)
    {
        g.replaceObjectFigures(figures);
    }
    template <class Policy>
    static void replaceMeshFigures(HWGeometryPipelineContext<Policy>& g, const GeometryStageFigures& figures)
    {
        g.replaceMeshFigures(figures);
    }
};

}  // namespace Tarn
