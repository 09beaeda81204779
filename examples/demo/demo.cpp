// Plays the API framework: loads the driver bundle and reports what it finds.
#include <cstdio>
#include <dlfcn.h>

int main()
{
    void* bundle = dlopen(TARN_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!bundle) {
        std::fprintf(stderr, "could not load the driver bundle: %s\n", dlerror());
        return 1;
    }
    std::printf("loaded %s\n", TARN_BUNDLE_PATH);
    dlclose(bundle);
    return 0;
}
