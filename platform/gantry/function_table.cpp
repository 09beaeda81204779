#include "platform/gantry/function_table.h"

GantryKilnIntersectionFunctionTable* GantryKilnIntersectionFunctionTable::initWithResource(GantryKilnResource* backing)
{
    if (!backing || !backing->isValid()) {
        release();
        return nullptr;
    }
    placeInside(backing, 0, backing->_res.length(), 0);
    return this;
}

GantryKilnIntersectionFunctionTable* GantryKilnIntersectionFunctionTable::initWithVisibleFunctionTable(
    GantryKilnVisibleFunctionTable* table)
{
    if (!table) {
        release();
        return nullptr;
    }
    _visibleFunctionTable = Ref<GantryKilnVisibleFunctionTable>(table);
    return initWithResource(table);
}
