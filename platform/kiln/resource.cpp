#include "platform/kiln/resource.h"

void KLNResourceListAddResource(KLNResourceList* list, KLNResource* resource)
{
    if (!list || !resource) return;
    if (!list->_index.try_emplace(resource, list->_resources.size()).second) return;
    list->_resources.emplace_back(resource);
}
