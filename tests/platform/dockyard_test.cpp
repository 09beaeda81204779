#include <gtest/gtest.h>

#include <cstring>

#include "platform/dockyard/dockyard.h"
#include "platform/system/dispatch.h"

namespace {

TEST(Dockyard, StructMethodCopiesAtMostTheOutputSize)
{
    Ref<DockyardKernelService> k = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(k.get());
    Ref<DockyardConnection> c;
    ASSERT_EQ(DockyardServiceOpen(port, &c), kDockyardSuccess);
    k->setStructReply(300, {1, 2, 3, 4, 5, 6});

    uint8_t out[8] = {};
    size_t size = 4;
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 300, "in", 2, out, &size), kDockyardSuccess);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[4], 0);
    size = sizeof out;
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 300, nullptr, 0, out, &size), kDockyardSuccess);
    EXPECT_EQ(size, 6u);

    // Fault injection, unknown selectors, and the call log.
    k->failSelector(300, kDockyardReturnNoMemory);
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 300, nullptr, 0, out, &size), kDockyardReturnNoMemory);
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 301, nullptr, 0, out, &size), kDockyardReturnUnsupported);
    ASSERT_EQ(k->calls().size(), 4u);
    EXPECT_EQ(k->calls()[0].input, (std::vector<uint8_t>{'i', 'n'}));
    EXPECT_EQ(k->callCount(300), 3u);
    EXPECT_STREQ(DockyardErrorString(kDockyardReturnNoMemory), "(dockyard) memory allocation error");

    EXPECT_EQ(DockyardServiceOpen(0xDEAD, &c), kDockyardReturnNoDevice);
    DockyardUnpublishService(port);
}

struct Received {
    int count = 0;
    uint64_t type = 0, value = 0;
};

void onNotification(void* context, DockyardReturn, uint64_t type, uint64_t value)
{
    auto* r = static_cast<Received*>(context);
    ++r->count;
    r->type = type;
    r->value = value;
}

TEST(Dockyard, NotificationsReachLivePortsOnly)
{
    Ref<DockyardKernelService> k = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(k.get());
    Ref<DockyardConnection> c;
    ASSERT_EQ(DockyardServiceOpen(port, &c), kDockyardSuccess);
    DockyardNotificationPort* np = DockyardNotificationPortCreate(kDockyardMasterPortDefault);
    ASSERT_NE(np, nullptr);
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.notifications", SysDispatchQueue::Kind::Serial);
    DockyardNotificationPortSetDispatchQueue(np, q.get());
    Received r;
    uint64_t ref[3] = {0, reinterpret_cast<uint64_t>(&onNotification), reinterpret_cast<uint64_t>(&r)};
    EXPECT_EQ(DockyardConnectCallAsyncScalarMethod(c.get(), 263, DockyardNotificationPortGetPort(np), ref, 3, nullptr, 0),
              kDockyardSuccess);
    // A registration needs a live port and a callback.
    EXPECT_EQ(DockyardConnectCallAsyncScalarMethod(c.get(), 263, 0x7777, ref, 3, nullptr, 0), kDockyardReturnBadArgument);
    EXPECT_EQ(k->deliverNotification(4, 99), 1u);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.type, 4u);
    EXPECT_EQ(r.value, 99u);
    DockyardNotificationPortDestroy(np);
    EXPECT_EQ(k->deliverNotification(4, 100), 0u);
    EXPECT_EQ(r.count, 1);
    DockyardUnpublishService(port);
}

}  // namespace
