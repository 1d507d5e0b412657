/*
 * Checks the identities component classes draw and the defaults of the base class. The first test
 * asks three local classes for their ids in turn, the second walks the parent chain with a table
 * of cases, the third lets eight threads race for two ids, and the last compares names, update
 * orders and families of library components. Ids come from one process-wide counter, so the tests
 * compare them with each other and not with fixed numbers, save the root's 0.
 */
#include "marlo/engine/component.h"

#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/follow_component.h"
#include "marlo/component/render_component.h"
#include "marlo/component/render_to_component.h"

namespace marlo {
namespace {

class First : public Component {
  MARLO_COMPONENT_TYPE(First, Component)
};
class Second : public Component {
  MARLO_COMPONENT_TYPE(Second, Component)
};
class Third : public Component {
  MARLO_COMPONENT_TYPE(Third, Component)
};
class FirstChild : public First {
  MARLO_COMPONENT_TYPE(FirstChild, First)
};

TEST(ComponentTypeTest, IdsFollowFirstUseAndStay) {
  // The counter is process-wide: other tests may have drawn ids before.
  const int32_t a = First::TypeId();
  // Consecutive numbers need this to be the first use of all three classes, with nothing else
  // drawing an id in between.
  const int32_t b = Second::TypeId();
  const int32_t c = Third::TypeId();
  EXPECT_EQ(a + 1, b);
  EXPECT_EQ(b + 1, c);
  EXPECT_EQ(a, First::TypeId());
  First first;
  EXPECT_EQ(a, first.GetTypeId());
  // Asked only after the comparisons above: building this record also builds Component's, which
  // may draw an id of its own.
  EXPECT_STREQ("First", first.GetTypeInfo().name);
  EXPECT_EQ(&Component::StaticTypeInfo(), first.GetTypeInfo().parent);
  EXPECT_EQ(&Object::RootTypeInfo(), Component::StaticTypeInfo().parent);
  EXPECT_EQ(0, Object::RootTypeInfo().id);
  EXPECT_STREQ("", Object::RootTypeInfo().name);
}

TEST(ComponentTypeTest, IsKindOfWalksTheParentChain) {
  First first;
  FirstChild child;
  Component plain;
  struct Case {
    const char* what;
    const Component* c;
    int32_t id;
    bool expected;
  };
  // A null component is of no kind, not even for id 0, while a real one reaches 0 at the end of
  // its chain.
  const Case kCases[] = {
      {"null", nullptr, First::TypeId(), false},
      {"null, root id", nullptr, 0, false},
      {"root id", &first, 0, true},
      {"root id, plain", &plain, 0, true},
      {"own id", &first, First::TypeId(), true},
      {"Component's id", &first, Component::TypeId(), true},
      {"unrelated class", &first, Second::TypeId(), false},
      {"parent's id", &child, First::TypeId(), true},
      {"grandparent's id", &child, Component::TypeId(), true},
      {"child's id on the parent", &first, FirstChild::TypeId(), false},
      {"unknown id", &child, 1 << 30, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, Component::IsKindOf(c.c, c.id));
  }
}

class Racer0 : public Component {
  MARLO_COMPONENT_TYPE(Racer0, Component)
};
class Racer1 : public Component {
  MARLO_COMPONENT_TYPE(Racer1, Component)
};

TEST(ComponentTypeTest, FirstUseFromEightThreadsGivesOneIdPerClass) {
  // Two slots per thread, sized beforehand, so the threads can write without a lock: thread 3
  // fills slots 6 and 7.
  std::vector<int32_t> seen(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] {
      // Half ask in one order, half in the other.
      if (i % 2) {
        seen[i * 2] = Racer0::TypeId();
        seen[i * 2 + 1] = Racer1::TypeId();
      } else {
        seen[i * 2 + 1] = Racer1::TypeId();
        seen[i * 2] = Racer0::TypeId();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Racer0::TypeId(), seen[i * 2]);
    EXPECT_EQ(Racer1::TypeId(), seen[i * 2 + 1]);
  }
  EXPECT_NE(Racer0::TypeId(), Racer1::TypeId());
  // Each class must have drawn exactly once: a second draw between the two would leave a gap.
  // Which class came first is open, hence the absolute value.
  EXPECT_EQ(1, std::abs(Racer0::TypeId() - Racer1::TypeId()));
}

TEST(ComponentTypeTest, FamiliesNamesAndUpdateOrders) {
  struct FamilyCase {
    const Component* component;
    const char* name;
    int order;
    bool render, follow, render_to;
  };
  Component plain;
  RenderComponent render;
  FollowComponent follow;
  RenderToComponent render_to;
  const FamilyCase kCases[] = {
      {&plain, "Component", 500, false, false, false},
      {&render, "RenderComponent", 800, true, false, false},
      {&follow, "FollowComponent", 500, false, true, false},
      {&render_to, "RenderToComponent", 500, false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.name, c.component->GetTypeName());
    EXPECT_EQ(c.order, c.component->GetUpdateOrder());
    EXPECT_TRUE(Component::IsKindOf(c.component, Component::TypeId()));
    EXPECT_EQ(c.render,
              Component::IsKindOf(c.component, RenderComponent::TypeId()));
    EXPECT_EQ(c.follow,
              Component::IsKindOf(c.component, FollowComponent::TypeId()));
    EXPECT_EQ(c.render_to,
              Component::IsKindOf(c.component, RenderToComponent::TypeId()));
  }
  // A disabled component still keeps time.
  plain.SetEnabled(false);
  plain.Tick(0.25f);
  plain.Tick(0.5f);
  EXPECT_FALSE(plain.IsEnabled());
  // Both steps and their sum are exact in binary, so the floats may be compared for equality.
  EXPECT_EQ(0.75f, plain.GetElapsed());
  EXPECT_EQ(nullptr, plain.GetOwner());
}

}  // namespace
}  // namespace marlo
