// How a reliable-UDP sender finds lost units through a lossy relay: from the highest-seen numbers
// its peer's acknowledgements carry it resends lost ones at once, instead of one per round trip at
// the in-order point; reordering without loss costs next to no resends; every message still arrives
// exactly once and in order.
#include "ComInterfaceCoreBase.h"
#include "LossyRelay.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdp.h"
#include "ZVUdpTestUtil.h"
#include "ZVUdpWire.h"

#include "Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace zvudp_test;
using zepa_test::LossyRelay;
using zepa_test::RelayParam;
using zepa_test::WaitUntil;

namespace {

const int kMessageLen = 1000; /* one unit each */

/* Counts the server's messages and those that came out of order or changed. */
class Sequence {
public:
    void OnRecord(const Record& r)
    {
        if (r.dwStatus == ENUM_ZVUDP_RECV_CLOSE || r.iType != ENUM_ZVUDP_DATA_RUDP) {
            return;
        }
        bool bGood = r.data.size() == (size_t)kMessageLen && (int)ZVUdp_Get32(r.data.data()) == m_iNext &&
                     r.data.back() == (BYTE)m_iNext;
        m_iBad.fetch_add(bGood ? 0 : 1);
        ++m_iNext;
        m_iReceived.fetch_add(1);
    }
    int Received() const { return m_iReceived.load(); }
    int Bad() const { return m_iBad.load(); }

private:
    int m_iNext = 0;
    std::atomic<int> m_iReceived{0};
    std::atomic<int> m_iBad{0};
};

struct InferenceRow {
    const char* szName;
    double dLoss;
    int iJitterUs;
    int iMessages;
    /* The least share of resends found from the highest-seen numbers: where datagrams keep their
     * order most losses are proved at once; where they overtake one another by more than the
     * units' spacing, a loss mostly looks like a late unit and the in-order point decides (how
     * often varies with the host's load, so only delivery and the bound on resends are checked). */
    double dMinFoundShare;
};

struct Outcome {
    Marlo::CZVUdp::ResendStats stats{};
    long lDropped = 0;
};

class ZVUdpLossInference : public ::testing::TestWithParam<InferenceRow> {
protected:
    void SetUp() override { ASSERT_TRUE(CoreBase_Init()); }
    void TearDown() override { CoreBase_Fini(); }

    /* Sends the row's messages one way and returns the client's resend counts. */
    static Outcome Transfer(const InferenceRow& row)
    {
        Outcome out;
        Server server;
        EXPECT_TRUE(server.Ok());
        Sequence seq;
        server.Store().SetKeep(false);
        server.Store().SetHook([&seq](const Record& r) { seq.OnRecord(r); });
        RelayParam param;
        param.dLoss = row.dLoss;
        param.iDelayUs = 300;
        param.iJitterUs = row.iJitterUs;
        param.uSeed = 2028;
        LossyRelay relay(server.Port(), param);
        Client client;
        EXPECT_TRUE(client.Connect(relay.Port(), 10000));
        std::vector<BYTE> msg(kMessageLen);
        for (int i = 0; i < row.iMessages; ++i) {
            ZVUdp_Put32(msg.data(), (DWORD)i);
            msg.back() = (BYTE)i;
            EXPECT_EQ(kMessageLen, client.Send(msg.data(), kMessageLen, 60000)) << "message " << i;
        }
        EXPECT_TRUE(WaitUntil([&] { return seq.Received() >= row.iMessages; }, 120000))
            << seq.Received() << " of " << row.iMessages;
        EXPECT_EQ(row.iMessages, seq.Received()) << "exactly once";
        EXPECT_EQ(0, seq.Bad()) << "in order and byte-identical";
        Marlo::CRWGuard guard(FirstConnection(client.Handle()));
        Marlo::CZVUdp* pConn = dynamic_cast<Marlo::CZVUdp*>(guard.Get());
        EXPECT_TRUE(pConn != nullptr);
        if (pConn != nullptr) {
            out.stats = pConn->GetResendStats();
        }
        out.lDropped = relay.Dropped();
        return out;
    }
};

TEST_P(ZVUdpLossInference, LostUnitsAreFoundWithoutARoundTripEach)
{
    const InferenceRow& row = GetParam();
    const Outcome out = Transfer(row);
    const DWORD dwResends = out.stats.dwSackResends + out.stats.dwInOrderResends;
    if (row.dLoss == 0) {
        /* Reordering alone: no storm of resends read from the acknowledgements. A few percent are
         * needless: the first units of a connection overtake one another less than a full
         * window's, so order is trusted a little early. The resends at the in-order point and by
         * time-out follow the host's stalls, not the rule, and are not counted here. */
        EXPECT_LE(out.stats.dwSackResends, (DWORD)(row.iMessages / 25))
            << "sack " << out.stats.dwSackResends << " (by order " << out.stats.dwByOrder << "), in order "
            << out.stats.dwInOrderResends << ", needless " << out.stats.dwSpurious;
        return;
    }
    ASSERT_GT(out.lDropped, 0);
    /* Resends stay bounded by what was lost. */
    EXPECT_LE(dwResends, (DWORD)(out.lDropped * 8)) << "sack " << out.stats.dwSackResends;
    if (row.dMinFoundShare == 0) {
        return;
    }
    /* Without the rule none is found; with it most are on a quiet machine (0.85-0.94) and a third in
     * a loaded sanitizer run, whose stalls look like reordering; a stall long enough to hide most
     * losses of one transfer is met now and then, so a second transfer decides (without the rule
     * both find nothing). The drops (both ways) bound the lost DATA: few of the losses wait for a
     * round trip at the in-order point or for the time-out. */
    auto Meets = [&row](const Outcome& o, std::string* pWhy) {
        const DWORD dwAll = o.stats.dwSackResends + o.stats.dwInOrderResends;
        const double dFound = dwAll > 0 ? (double)o.stats.dwSackResends / dwAll : 0;
        *pWhy = "sack " + std::to_string(o.stats.dwSackResends) + ", in order " +
                std::to_string(o.stats.dwInOrderResends) + ", dropped " + std::to_string(o.lDropped);
        return dFound >= row.dMinFoundShare && o.stats.dwInOrderResends <= (DWORD)(o.lDropped / 2);
    };
    std::string strFirst;
    if (Meets(out, &strFirst)) {
        return;
    }
    const Outcome again = Transfer(row);
    std::string strSecond;
    EXPECT_TRUE(Meets(again, &strSecond)) << "first: " << strFirst << "; second: " << strSecond;
}

INSTANTIATE_TEST_SUITE_P(Relay, ZVUdpLossInference,
                         ::testing::Values(InferenceRow{"TenPercentInOrderPath", 0.10, 0, 3000, 0.2},
                                           InferenceRow{"TenPercentReorderingPath", 0.10, 800, 3000, 0.0},
                                           InferenceRow{"OnePercentReorderingPath", 0.01, 800, 5000, 0.0},
                                           InferenceRow{"ReorderingWithoutLoss", 0.0, 800, 5000, 0.0}),
                         [](const ::testing::TestParamInfo<InferenceRow>& info) { return info.param.szName; });

} // namespace
