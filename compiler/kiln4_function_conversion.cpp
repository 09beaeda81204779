// Function descriptors of the newer API into classic functions and libraries. With a dispatch group the
// work that needs a library or the device finishes in blocks on the caller's serial queue; every list
// and map of one conversion is only touched from that queue (the conversion itself runs there too, via
// a synchronous hop when the caller is elsewhere), so no lock is needed and library functions, made at
// once, come before the functions that finish later.
#include <memory>

#include "compiler/kiln4_to_3_conversion_utility.h"
#include "platform/kiln/device.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/kln4_function_descriptors.h"
#include "platform/kiln/stitched_library_descriptor.h"

namespace Tarn {
namespace {

using FunctionBlock = Kiln4To3ConversionUtility::FunctionBlock;
using LibraryBlock = Kiln4To3ConversionUtility::LibraryBlock;

void keepFirstError(Ref<KLNError>& slot, KLNError* error)
{
    if (error && !slot) slot = Ref<KLNError>(error);
}

// Runs the conversion on the queue when it is asynchronous, so its lists are only touched there.
void onConversionQueue(SysDispatchGroup* group, SysDispatchQueue* queue, const std::function<void()>& work)
{
    if (group && queue && !queue->isCurrent()) queue->sync(work);
    else work();
}

struct Conversion {
    const std::vector<Ref<KLNBinaryArchive>>& archives;
    KLNBinaryArchive* destinationArchive;
    bool failOnMiss;
    SysDispatchQueue* queue;
    KLNDevice* device;
};

void convert(const Conversion& c, const KLN4FunctionDescriptor* descriptor, SysDispatchGroup* group,
             FunctionBlock functionBlock, LibraryBlock libraryBlock);

// Schedules `finish` once `inner` is empty, keeping the caller's group entered until it has run; with no
// group runs it at once.
void finishAfter(SysDispatchGroup* group, SysDispatchGroup* inner, SysDispatchQueue* queue, std::function<void()> finish)
{
    if (!inner) {
        finish();
        return;
    }
    group->enter();
    inner->notify(queue, [finish = std::move(finish), group = Ref<SysDispatchGroup>(group)] {
        finish();
        group->leave();
    });
}

void convertSpecialized(const Conversion& c, const KLN4SpecializedFunctionDescriptor& d, SysDispatchGroup* group,
                        FunctionBlock functionBlock)
{
    struct State {
        Ref<KLNLibrary> library;
        Ref<KLNError> error;
    };
    auto state = std::make_shared<State>();
    Ref<SysDispatchGroup> inner = group ? SysDispatchGroup::create() : nullptr;
    auto classic = makeRef<KLNFunctionDescriptor>();
    classic->setConstantValues(d.constantValues());
    classic->setSpecializedName(d.specializedName());
    classic->setBinaryArchives(c.archives);
    if (c.failOnMiss) classic->setOptions(classic->options() | KLNFunctionOptionFailOnBinaryArchiveMiss);

    const KLN4FunctionDescriptor* base = d.functionDescriptor().get();
    if (const auto* library = dynamic_cast<const KLN4LibraryFunctionDescriptor*>(base)) {
        state->library = library->library();
        classic->setName(library->name());
    } else if (const auto* stitched = dynamic_cast<const KLN4StitchedFunctionDescriptor*>(base)) {
        if (stitched->functionGraph()) classic->setName(stitched->functionGraph()->functionName());
        convert(c, stitched, inner.get(), nullptr, [state](KLNLibrary* made, KLNError* error) {
            keepFirstError(state->error, error);
            state->library = Ref<KLNLibrary>(made);
        });
    }
    finishAfter(group, inner.get(), c.queue,
                [state, classic, destination = Ref<KLNBinaryArchive>(c.destinationArchive), functionBlock] {
                    Ref<KLNFunction> made;
                    if (state->library)
                        made = state->library->newFunctionWithDescriptor_destinationArchive_error(
                            classic.get(), destination.get(), &state->error);
                    if (functionBlock) functionBlock(made.get(), state->error.get());
                });
}

void convertStitched(const Conversion& c, const KLN4StitchedFunctionDescriptor& d, SysDispatchGroup* group,
                     FunctionBlock functionBlock, LibraryBlock libraryBlock)
{
    struct State {
        std::vector<Ref<KLNFunction>> functions;
        Ref<KLNError> error;
    };
    auto state = std::make_shared<State>();
    state->functions.reserve(d.functionDescriptors().size());
    Ref<SysDispatchGroup> inner = group ? SysDispatchGroup::create() : nullptr;
    for (const Ref<KLN4FunctionDescriptor>& entry : d.functionDescriptors()) {
        if (const auto* library = dynamic_cast<const KLN4LibraryFunctionDescriptor*>(entry.get())) {
            if (!library->library()) continue;
            if (Ref<KLNFunction> f = library->library()->newFunctionWithName(library->name()))
                state->functions.push_back(std::move(f));
        } else if (dynamic_cast<const KLN4SpecializedFunctionDescriptor*>(entry.get())) {
            convert(c, entry.get(), inner.get(),
                    [state](KLNFunction* f, KLNError* error) {
                        keepFirstError(state->error, error);
                        if (f) state->functions.emplace_back(f);
                    },
                    nullptr);
        } else if (const auto* stitched = dynamic_cast<const KLN4StitchedFunctionDescriptor*>(entry.get())) {
            const std::string name = stitched->functionGraph() ? stitched->functionGraph()->functionName() : std::string();
            convert(c, stitched, inner.get(), nullptr, [state, name](KLNLibrary* made, KLNError* error) {
                keepFirstError(state->error, error);
                if (!made) return;
                if (Ref<KLNFunction> f = made->newFunctionWithName(name)) state->functions.push_back(std::move(f));
            });
        }
    }
    auto stitchedDescriptor = makeRef<KLNStitchedLibraryDescriptor>();
    stitchedDescriptor->setFunctionGraphs({d.functionGraph()});
    stitchedDescriptor->setBinaryArchives(c.archives);
    if (c.failOnMiss)
        stitchedDescriptor->setOptions(stitchedDescriptor->options() | KLNStitchedLibraryOptionFailOnBinaryArchiveMiss);
    const std::string graphName = d.functionGraph() ? d.functionGraph()->functionName() : std::string();
    finishAfter(group, inner.get(), c.queue,
                [state, stitchedDescriptor, destination = Ref<KLNBinaryArchive>(c.destinationArchive),
                 device = Ref<KLNDevice>(c.device), graphName, functionBlock, libraryBlock] {
                    stitchedDescriptor->setFunctions(state->functions);
                    Ref<KLNLibrary> library;
                    if (device)
                        library = device->newLibraryWithStitchedDescriptor_destinationBinaryArchive_error(
                            stitchedDescriptor.get(), destination.get(), state->error ? nullptr : &state->error);
                    if (functionBlock) {
                        Ref<KLNFunction> f = library ? library->newFunctionWithName(graphName) : nullptr;
                        functionBlock(f.get(), state->error.get());
                    }
                    if (libraryBlock) libraryBlock(library.get(), state->error.get());
                });
}

void convert(const Conversion& c, const KLN4FunctionDescriptor* descriptor, SysDispatchGroup* group,
             FunctionBlock functionBlock, LibraryBlock libraryBlock)
{
    if (const auto* library = dynamic_cast<const KLN4LibraryFunctionDescriptor*>(descriptor)) {
        Ref<KLNFunction> f = library->library() ? library->library()->newFunctionWithName(library->name()) : nullptr;
        if (functionBlock) functionBlock(f.get(), nullptr);
    } else if (const auto* specialized = dynamic_cast<const KLN4SpecializedFunctionDescriptor*>(descriptor)) {
        convertSpecialized(c, *specialized, group, std::move(functionBlock));
    } else if (const auto* stitched = dynamic_cast<const KLN4StitchedFunctionDescriptor*>(descriptor)) {
        convertStitched(c, *stitched, group, std::move(functionBlock), std::move(libraryBlock));
    }
}

}  // namespace

bool Kiln4To3ConversionUtility::isConvertible(const KLN4FunctionDescriptor* d)
{
    return dynamic_cast<const KLN4LibraryFunctionDescriptor*>(d) || dynamic_cast<const KLN4SpecializedFunctionDescriptor*>(d) ||
           dynamic_cast<const KLN4StitchedFunctionDescriptor*>(d);
}

void Kiln4To3ConversionUtility::createFunction(const KLN4FunctionDescriptor* descriptor,
                                               const std::vector<Ref<KLNBinaryArchive>>& archives,
                                               KLNBinaryArchive* destinationArchive, bool failOnBinaryArchiveMiss,
                                               SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device,
                                               FunctionBlock functionBlock, LibraryBlock libraryBlock)
{
    if (!queue) group = nullptr;
    const Conversion c{archives, destinationArchive, failOnBinaryArchiveMiss, queue, device};
    onConversionQueue(group, queue, [&] { convert(c, descriptor, group, std::move(functionBlock), std::move(libraryBlock)); });
}

void Kiln4To3ConversionUtility::createLinkedFunctions(const KLN4StaticLinkingDescriptor* descriptor,
                                                      const std::vector<Ref<KLNBinaryArchive>>& archives,
                                                      KLNBinaryArchive* destinationArchive, SysDispatchGroup* group,
                                                      SysDispatchQueue* queue, KLNDevice* device,
                                                      LinkedFunctionsBlock result)
{
    if (!queue) group = nullptr;
    struct State {
        LinkedFunctions linked;
        // The function made for each descriptor, by descriptor identity.
        std::map<const KLN4FunctionDescriptor*, Ref<KLNFunction>> made;
        // Keeps the descriptors alive for the groups step.
        Ref<KLN4StaticLinkingDescriptor> descriptor;
    };
    auto state = std::make_shared<State>();
    state->descriptor = Ref<KLN4StaticLinkingDescriptor>(const_cast<KLN4StaticLinkingDescriptor*>(descriptor));
    const Conversion c{archives, destinationArchive, false, queue, device};
    onConversionQueue(group, queue, [&] {
        Ref<SysDispatchGroup> inner = group ? SysDispatchGroup::create() : nullptr;
        auto convertList = [&](const std::vector<Ref<KLN4FunctionDescriptor>>& list,
                               std::vector<Ref<KLNFunction>> LinkedFunctions::*into) {
            (state->linked.*into).reserve(list.size());
            for (const Ref<KLN4FunctionDescriptor>& entry : list) {
                const KLN4FunctionDescriptor* key = entry.get();
                if (!Kiln4To3ConversionUtility::isConvertible(key)) {
                    ++state->linked.missing;
                    continue;
                }
                convert(c, key, inner.get(),
                        [state, key, into](KLNFunction* f, KLNError* error) {
                            keepFirstError(state->linked.error, error);
                            if (!f) {
                                ++state->linked.missing;
                                return;
                            }
                            (state->linked.*into).emplace_back(f);
                            state->made[key] = Ref<KLNFunction>(f);
                        },
                        nullptr);
            }
        };
        if (descriptor) {
            convertList(descriptor->functionDescriptors(), &LinkedFunctions::functions);
            convertList(descriptor->privateFunctionDescriptors(), &LinkedFunctions::privateFunctions);
        }
        auto finish = [state, result] {
            if (state->descriptor) {
                for (const auto& [name, members] : state->descriptor->groups()) {
                    std::vector<Ref<KLNFunction>> functions;
                    for (const Ref<KLN4FunctionDescriptor>& member : members) {
                        auto it = state->made.find(member.get());
                        if (it == state->made.end())
                            for (auto candidate = state->made.begin(); candidate != state->made.end(); ++candidate)
                                if (candidate->first->isEqual(member.get())) {
                                    it = candidate;
                                    break;
                                }
                        if (it != state->made.end()) functions.push_back(it->second);
                    }
                    state->linked.groups[name] = std::move(functions);
                }
            }
            if (result) result(state->linked);
        };
        finishAfter(group, inner.get(), queue, std::move(finish));
    });
}

}  // namespace Tarn
