/*
 * Checks that registering a proxy yields a handle whose lifetime decides how long the entry stays
 * in the registry, and that the underlying proxy list follows the same rule. The tests release
 * handles by leaving a scope, by moving and by assigning over them, then compare what the
 * container still lists. Weak pointers show whether a released entry also let go of its object.
 */
#include "app/client_registry.h"
#include "app/proxy_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vardune::app {
namespace {

// The tests compare shared pointers, so identity decides equality and id only labels the objects.
struct FakeProxy {
    int id = 0;
};

using Registry = BasicClientRegistry<FakeProxy>;
using List = BasicProxyList<FakeProxy>;
using Proxies = std::vector<std::shared_ptr<FakeProxy>>;

const core::Uuid uuidA(core::Uuid::Bytes {1});
const core::Uuid uuidB(core::Uuid::Bytes {2});

TEST(ClientRegistryTest, KeepsConnectionsOfOneUuidInRegistrationOrderAndRemovesOnlyTheOwnEntry)
{
    Registry registry;
    auto first = std::make_shared<FakeProxy>(FakeProxy {1});
    auto second = std::make_shared<FakeProxy>(FakeProxy {2});
    auto other = std::make_shared<FakeProxy>(FakeProxy {3});
    auto firstRegistration = registry.registerClient(uuidA, first);
    auto otherRegistration = registry.registerClient(uuidB, other);
    {
        // The handle dies at the end of this scope and must take only its own entry along,
        // although first is registered under the same uuid.
        auto secondRegistration = registry.registerClient(uuidA, second);
        EXPECT_EQ(registry.proxiesForClient(uuidA), (Proxies {first, second}));
    }
    EXPECT_EQ(registry.proxiesForClient(uuidA), (Proxies {first}));
    EXPECT_EQ(registry.proxiesForClient(uuidB), (Proxies {other}));
    EXPECT_TRUE(registry.proxiesForClient(core::Uuid(core::Uuid::Bytes {9})).empty());
}

TEST(ClientRegistryTest, OneProxyRegisteredTwiceLosesOneEntryPerReleasedHandle)
{
    Registry registry;
    auto proxy = std::make_shared<FakeProxy>();
    auto once = registry.registerClient(uuidA, proxy);
    {
        // Entries are counted per registration, not per proxy, so the same pointer appears twice
        // until one handle goes.
        auto twice = registry.registerClient(uuidA, proxy);
        EXPECT_EQ(registry.size(), 2U);
    }
    EXPECT_EQ(registry.proxiesForClient(uuidA), (Proxies {proxy}));
}

TEST(ClientRegistryTest, NullUuidRegistrationIsRemovedWhenReleased)
{
    Registry registry;
    auto proxy = std::make_shared<FakeProxy>();
    std::weak_ptr<FakeProxy> watched = proxy;
    {
        auto registration = registry.registerClient(core::Uuid(), proxy);
        EXPECT_TRUE(registration.clientUuid().isNull());
        EXPECT_FALSE(registration.empty());
        // Drops the test's own reference, so that expired() below proves that nothing else keeps
        // the proxy after the release.
        proxy.reset();
        EXPECT_EQ(registry.size(), 1U);
    }
    EXPECT_EQ(registry.size(), 0U);
    EXPECT_TRUE(watched.expired());
}

TEST(ClientRegistryTest, MovedFromAndReassignedHandlesReleaseExactlyOnce)
{
    Registry registry;
    auto first = std::make_shared<FakeProxy>(FakeProxy {1});
    auto second = std::make_shared<FakeProxy>(FakeProxy {2});
    auto registration = registry.registerClient(uuidA, first);
    Registry::Registration moved(std::move(registration));
    EXPECT_TRUE(registration.empty());
    EXPECT_TRUE(registration.clientUuid().isNull());
    registration = Registry::Registration(); // releasing an empty handle touches nothing
    EXPECT_EQ(registry.size(), 1U);

    // Assigning over a live handle releases the entry it held, here the one under uuidA.
    moved = registry.registerClient(uuidB, second);
    EXPECT_TRUE(registry.proxiesForClient(uuidA).empty());
    EXPECT_EQ(registry.proxiesForClient(uuidB), (Proxies {second}));

    registry.unregisterClient(uuidB, second); // the entry goes before its handle
    // The handle still names an entry that is already gone; its release must find nothing and do
    // no harm.
    moved = Registry::Registration();
    EXPECT_EQ(registry.size(), 0U);
}

TEST(ProxyListTest, EntryKeepsItsElementListedUntilReleased)
{
    List list;
    auto first = std::make_shared<FakeProxy>(FakeProxy {1});
    auto second = std::make_shared<FakeProxy>(FakeProxy {2});
    auto firstEntry = list.add(first);
    auto secondEntry = list.add(second);
    EXPECT_EQ(list.snapshot(), (Proxies {first, second}));

    List::Entry moved(std::move(firstEntry));
    EXPECT_FALSE(firstEntry);
    firstEntry = List::Entry();
    EXPECT_EQ(list.size(), 2U);

    std::weak_ptr<FakeProxy> watched = first;
    first.reset();
    // After first.reset() the list side holds the last reference to the first object. The
    // assignment releases that entry, which destroys the object, and moved now keeps the second
    // one listed.
    moved = std::move(secondEntry);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(list.snapshot(), (Proxies {second}));
    moved = List::Entry();
    EXPECT_TRUE(list.snapshot().empty());
}

} // namespace
} // namespace vardune::app
