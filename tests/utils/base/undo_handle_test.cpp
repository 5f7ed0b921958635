#include "utils/base/undo_handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace vardune::tools {
namespace {

// Records every undo, so that each way of letting go can be seen to undo exactly once.
class Owner {
    void undo(const int& key) noexcept { undone.push_back(key); }

public:
    using Handle = UndoHandle<Owner, int, &Owner::undo>;

    Handle take(int key) { return Handle(*this, key); }

    std::vector<int> undone;
};

TEST(UndoHandleTest, EachWayOfLettingGoUndoesOnceAndMovedFromHandlesUndoNothing)
{
    Owner owner;
    {
        Owner::Handle released = owner.take(1);
        released.release();
        released.release();
        EXPECT_FALSE(released);
        EXPECT_EQ(released.key(), 0);

        Owner::Handle assignedOver = owner.take(2);
        Owner::Handle moved = owner.take(3);
        assignedOver = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_TRUE(assignedOver);
        EXPECT_EQ(assignedOver.key(), 3);

        Owner::Handle constructed(std::move(assignedOver));
        EXPECT_EQ(owner.undone, (std::vector<int> {1, 2}));
        Owner::Handle empty;
        EXPECT_FALSE(empty);
    }
    EXPECT_EQ(owner.undone, (std::vector<int> {1, 2, 3}));
}

} // namespace
} // namespace vardune::tools
