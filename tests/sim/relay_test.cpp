// The simulated relay on its own: hand-built envelopes in, answer bodies out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/device.h"
#include "sim/relay.h"

using devcmd::sim::Action;
using devcmd::sim::BuildFrame;
using devcmd::sim::Command;
using devcmd::sim::Device;
using devcmd::sim::Relay;

namespace {

const Relay::Address kAddrA = {1, 2, 3, 4, 5, 6, 7, 8};
const Relay::Address kAddrB = {0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8};

// An envelope written out field by field, the way the host lays it out.
std::vector<uint8_t> Envelope(const Relay::Address& addr, const std::vector<uint8_t>& innerFrame) {
    const uint32_t n = static_cast<uint32_t>(innerFrame.size() - 2);
    // Sized once and filled: growing it with insert() makes GCC 12 at -O2
    // warn falsely (-Warray-bounds).
    std::vector<uint8_t> e(20 + n, 0);
    std::memcpy(e.data() + 4, addr.data(), 8);
    e[16] = static_cast<uint8_t>(n);
    e[17] = static_cast<uint8_t>(n >> 8);
    e[18] = static_cast<uint8_t>(n >> 16);
    e[19] = static_cast<uint8_t>(n >> 24);
    std::copy(innerFrame.begin() + 2, innerFrame.end(), e.begin() + 20);
    return e;
}

Command RelayCommand(const std::vector<uint8_t>& envelope) {
    Command c;
    c.vcid = Relay::kVcid;
    c.body = envelope;
    return c;
}

uint32_t Le32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t{v[at]} | (uint32_t{v[at + 1]} << 8) | (uint32_t{v[at + 2]} << 16) |
           (uint32_t{v[at + 3]} << 24);
}

struct RelayFixture : testing::Test {
    Relay relay;
    Device remoteA, remoteB;
    std::vector<uint8_t> inner = BuildFrame(0x1234, 0x11223344, std::vector<uint8_t>{1, 2, 3, 4});

    void SetUp() override {
        relay.AddRemote(kAddrA, remoteA);
        relay.AddRemote(kAddrB, remoteB);
    }
};

}  // namespace

TEST_F(RelayFixture, ForwardsTheInnerFrameAndCarriesTheRemoteAnswer) {
    remoteA.SetHandler(0x1234, [](const Command&) {
        return std::vector<uint8_t>{0, 0xde, 0xad, 0xbe, 0xef};
    });
    const std::vector<uint8_t> answer = relay.Handle(RelayCommand(Envelope(kAddrA, inner)));

    // Only the addressed device saw the command, with its lead-in restored.
    ASSERT_EQ(remoteA.ReceivedCount(), 1u);
    EXPECT_EQ(remoteB.ReceivedCount(), 0u);
    EXPECT_EQ(remoteA.Received()[0].frame, inner);

    // Status, the envelope's layout echoed, and the remote frame from byte 2.
    const std::vector<uint8_t> remoteFrame =
        BuildFrame(0x1234, 0x11223344, std::vector<uint8_t>{0, 0xde, 0xad, 0xbe, 0xef});
    ASSERT_EQ(answer.size(), 20 + remoteFrame.size() - 2);
    EXPECT_EQ(answer[0], Relay::kStatusOk);
    EXPECT_EQ(0, std::memcmp(answer.data() + 4, kAddrA.data(), 8));
    EXPECT_EQ(Le32(answer, 16), remoteFrame.size() - 2);
    EXPECT_TRUE(std::equal(remoteFrame.begin() + 2, remoteFrame.end(), answer.begin() + 20));

    const std::vector<Relay::Record> recs = relay.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0].envelopeOk);
    EXPECT_TRUE(recs[0].forwarded);
    EXPECT_EQ(recs[0].address, kAddrA);
    EXPECT_EQ(recs[0].inner, inner);
    EXPECT_EQ(recs[0].answer, answer);
}

TEST_F(RelayFixture, PicksTheRemoteByEveryByteOfTheAddress) {
    relay.Handle(RelayCommand(Envelope(kAddrB, inner)));
    EXPECT_EQ(remoteA.ReceivedCount(), 0u);
    EXPECT_EQ(remoteB.ReceivedCount(), 1u);

    Relay::Address nearA = kAddrA;
    nearA[7] ^= 1;
    const std::vector<uint8_t> answer = relay.Handle(RelayCommand(Envelope(nearA, inner)));
    EXPECT_EQ(answer.size(), 20u);
    EXPECT_EQ(answer[0], Relay::kStatusUnknownAddress);
    EXPECT_EQ(Le32(answer, 16), 0u);
    EXPECT_EQ(remoteA.ReceivedCount(), 0u);
}

TEST_F(RelayFixture, RefusesUnsoundEnvelopesWithoutForwarding) {
    const std::vector<uint8_t> good = Envelope(kAddrA, inner);
    struct Case {
        const char* what;
        std::vector<uint8_t> envelope;
    };
    std::vector<Case> cases;
    auto with = [&](const char* what, auto edit) {
        std::vector<uint8_t> e = good;
        edit(e);
        cases.push_back({what, e});
    };
    with("byte 0 not zero", [](auto& e) { e[0] = 1; });
    with("byte 3 not zero", [](auto& e) { e[3] = 0x80; });
    with("byte 12 not zero", [](auto& e) { e[12] = 1; });
    with("byte 15 not zero", [](auto& e) { e[15] = 1; });
    with("N one too many", [](auto& e) { e[16]++; });
    with("N one too few", [](auto& e) { e[16]--; });
    with("N high byte", [](auto& e) { e[19] = 1; });
    with("marker", [](auto& e) { e[27] = 0xaa; });
    with("data body length", [](auto& e) { e[30]++; });
    with("one byte short", [](auto& e) { e.pop_back(); });
    with("header only", [](auto& e) {
        e.resize(20);
        e[16] = e[17] = 0;
    });
    with("shorter than the header", [](auto& e) { e.resize(19); });
    with("empty", [](auto& e) { e.clear(); });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> answer = relay.Handle(RelayCommand(c.envelope));
        ASSERT_EQ(answer.size(), 20u);
        EXPECT_EQ(answer[0], Relay::kStatusBadEnvelope);
        EXPECT_EQ(Le32(answer, 16), 0u);
    }
    EXPECT_EQ(remoteA.ReceivedCount(), 0u);
    EXPECT_EQ(remoteA.GarbageCount(), 0u);
    for (const Relay::Record& r : relay.Records()) {
        EXPECT_FALSE(r.envelopeOk);
        EXPECT_FALSE(r.forwarded);
    }
}

TEST_F(RelayFixture, SilentRemoteIsReportedByStatus) {
    Action silent;
    silent.kind = Action::Kind::kSilent;
    remoteA.Script(silent);
    const std::vector<uint8_t> answer = relay.Handle(RelayCommand(Envelope(kAddrA, inner)));
    EXPECT_EQ(remoteA.ReceivedCount(), 1u) << "the remote device did receive it";
    ASSERT_EQ(answer.size(), 20u);
    EXPECT_EQ(answer[0], Relay::kStatusRemoteSilent);
    EXPECT_TRUE(relay.Records()[0].forwarded);
}

TEST_F(RelayFixture, ScriptedStatusesInOrder) {
    relay.ScriptAgain(2);
    relay.Script({0x05, true});
    relay.Script({0x07, false});
    const std::vector<uint8_t> env = Envelope(kAddrA, inner);

    std::vector<uint8_t> a = relay.Handle(RelayCommand(env));
    EXPECT_EQ(a[0], Relay::kStatusAgain);
    EXPECT_EQ(a.size(), 20u);
    a = relay.Handle(RelayCommand(env));
    EXPECT_EQ(a[0], Relay::kStatusAgain);
    EXPECT_EQ(remoteA.ReceivedCount(), 0u) << "a busy relay does not forward";

    a = relay.Handle(RelayCommand(env));
    EXPECT_EQ(a[0], 0x05);
    EXPECT_GT(a.size(), 20u) << "forwarded, the remote answer is carried";
    EXPECT_EQ(remoteA.ReceivedCount(), 1u);

    a = relay.Handle(RelayCommand(env));
    EXPECT_EQ(a[0], 0x07);
    EXPECT_EQ(a.size(), 20u);

    a = relay.Handle(RelayCommand(env));
    EXPECT_EQ(a[0], Relay::kStatusOk) << "the script is used up";
    EXPECT_EQ(remoteA.ReceivedCount(), 2u);

    relay.ScriptAgain(3);
    relay.ClearScript();
    EXPECT_EQ(relay.Handle(RelayCommand(env))[0], Relay::kStatusOk);
}

TEST_F(RelayFixture, CarriesACorruptedRemoteAnswerAsItIs) {
    Action bad;
    bad.kind = Action::Kind::kBadMarker;
    remoteA.Script(bad);
    const std::vector<uint8_t> answer = relay.Handle(RelayCommand(Envelope(kAddrA, inner)));
    EXPECT_EQ(answer[0], Relay::kStatusOk);
    ASSERT_GT(answer.size(), 27u);
    EXPECT_EQ(answer[27], 0xaa) << "frame byte 9, carried at 20 + 9 - 2";
}

TEST_F(RelayFixture, AttachedDeviceAnswersRelayCommandsThroughTheRelay) {
    Device attached;
    relay.AttachTo(attached);
    const std::vector<uint8_t> outer = BuildFrame(Relay::kVcid, 0x11223344, Envelope(kAddrA, inner));
    std::optional<Device::Reply> reply = attached.Handle(outer);
    ASSERT_TRUE(reply);
    std::optional<Command> answer = devcmd::sim::ParseFrame(reply->frame);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, relay.Records().at(0).answer);
    EXPECT_EQ(remoteA.Received().at(0).frame, inner);

    // Other VCIDs are the attached device's own.
    std::optional<Device::Reply> own = attached.Handle(inner);
    ASSERT_TRUE(own);
    EXPECT_EQ(relay.RecordCount(), 1u);
    EXPECT_EQ(remoteA.ReceivedCount(), 1u);
}

TEST(Relay, OutlivedByTheAttachedDevice) {
    Device attached, remote;
    {
        Relay relay;
        relay.AddRemote(kAddrA, remote);
        relay.AttachTo(attached);
    }
    const std::vector<uint8_t> inner = BuildFrame(7, 0, std::vector<uint8_t>{9, 9, 9, 9});
    std::optional<Device::Reply> reply =
        attached.Handle(BuildFrame(Relay::kVcid, 0, Envelope(kAddrA, inner)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(remote.ReceivedCount(), 1u);
}
