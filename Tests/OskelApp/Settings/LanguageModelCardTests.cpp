// The language-model card of General settings: which addresses are stored and which refused, the status
// line following the server, and the search of local ports that fills in the first server found without
// holding the GUI thread.

#include "AppTestEnvironment.hpp"
#include "FakeModelServer.hpp"
#include "Files/AppPreferences.hpp"
#include "Settings/LanguageModelCard.hpp"
#include "SettleJobs.hpp"
#include "StoredModel.hpp"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>
#include <iostream>

using namespace oskel;
using namespace oskel::test;
using oskel::testing::FakeModelServer;

namespace {

const QString refusalText =
    QStringLiteral("Only an address on this computer can be used (localhost, 127.0.0.1 "
                   "or ::1).");
// On the page the window's notices point to, the card doesn't point to itself.
const QString notSetUpText = QStringLiteral("No on-device language model is set up.");

LocalModelLimits cardProbe() {
    LocalModelLimits limits;
    limits.probe = std::chrono::milliseconds(300);
    return limits;
}

struct Card {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    std::unique_ptr<LanguageModelCard> card = std::make_unique<LanguageModelCard>(*model);

    Card() {
        card->resize(720, 400);
        card->show();
    }
    ~Card() {
        card.reset();
        settleJobs();
    }
    // Types `text` into the address field and leaves it, as a user would.
    void typeAddress(const QString& text) const {
        card->addressField()->setText(text);
        emit card->addressField()->editingFinished();
    }
    std::optional<std::string> storedEndpoint() const {
        const auto written = storage.defaults->written();
        const auto it = written.find(std::string(languageModelEndpointKey));
        if (it == written.end()) return std::nullopt;
        return it->second.text();
    }
    QString status() const { return card->statusLabel()->text(); }
};

TEST(LanguageModelCard, LoopbackAddressesAreStored) {
    for (const char* address :
         {"http://127.0.0.1:8080/v1", "http://localhost:11434/v1", "http://[::1]:1234/v1"}) {
        Card t;
        t.typeAddress(QString::fromUtf8(address));
        EXPECT_EQ(t.storedEndpoint(), std::optional<std::string>(address)) << address;
        EXPECT_FALSE(t.card->refusalLabel()->isVisible()) << address;
    }
}

TEST(LanguageModelCard, OtherAddressesAreRefusedAndKeptInTheField) {
    for (const char* address :
         {"http://192.168.1.5:8080/v1", "http://localhost.example.org/v1",
          "http://user:secret@127.0.0.1:8080/v1", "file:///etc/passwd", "127.0.0.1:8080"}) {
        Card t;
        t.typeAddress(QString::fromUtf8(address));
        EXPECT_EQ(t.storedEndpoint(), std::nullopt) << address;
        EXPECT_TRUE(t.card->refusalLabel()->isVisible()) << address;
        EXPECT_EQ(t.card->refusalLabel()->text(), refusalText) << address;
        EXPECT_EQ(t.card->addressField()->text(), QString::fromUtf8(address));
        // Mended, the refusal goes and the address is stored.
        t.typeAddress(QStringLiteral("http://127.0.0.1:8080/v1"));
        EXPECT_FALSE(t.card->refusalLabel()->isVisible()) << address;
        EXPECT_EQ(t.storedEndpoint(), std::optional<std::string>("http://127.0.0.1:8080/v1"));
    }
}

TEST(LanguageModelCard, AnEmptyAddressIsStoredAndTurnsTheModelOff) {
    Card t;
    t.typeAddress(QStringLiteral("http://127.0.0.1:8080/v1"));
    t.typeAddress(QString());
    EXPECT_EQ(t.storedEndpoint(), std::optional<std::string>(""));
    EXPECT_EQ(t.status(), notSetUpText);
    t.card->modelField()->setText(QStringLiteral("qwen"));
    emit t.card->modelField()->editingFinished();
    const auto written = t.storage.defaults->written();
    EXPECT_EQ(written.at(std::string(languageModelModelKey)).text(), std::optional<std::string>("qwen"));
}

TEST(LanguageModelCard, StatusFollowsTheServer) {
    {
        Card t;
        EXPECT_EQ(t.status(), notSetUpText);
        t.typeAddress(QStringLiteral("http://127.0.0.1:%1/v1").arg(FakeModelServer::unusedPort()));
        EXPECT_TRUE(waitFor([&] { return t.status().contains(QStringLiteral("isn't answering")); }, longWait))
            << t.status().toStdString();
        EXPECT_FALSE(t.status().contains(QStringLiteral("Settings"))) << t.status().toStdString();
    }
    {
        FakeModelServer server;
        server.reply("/v1/models",
                     {503, R"({"error":"loading model"})", {}, FakeModelServer::Mode::answer, nullptr});
        Card t;
        t.typeAddress(QString::fromStdString(server.base()));
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_TRUE(settleJobs());
        EXPECT_TRUE(t.status().contains(QStringLiteral("still getting ready"))) << t.status().toStdString();
    }
    {
        FakeModelServer server;
        server.reply("/v1/models", FakeModelServer::models({"tiny-chat", "other"}));
        Card t;
        t.typeAddress(QString::fromStdString(server.base()));
        EXPECT_TRUE(waitFor([&] { return t.status() == QStringLiteral("Ready · tiny-chat"); }, longWait))
            << t.status().toStdString();
    }
}

TEST(LanguageModelCard, FindStoresTheFirstServerThatAnswers) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"tiny-chat"}));
    Card t;
    t.card->setSearch({FakeModelServer::unusedPort(), server.port()}, cardProbe());
    QSignalSpy ended(t.card.get(), &LanguageModelCard::searchEnded);
    t.card->findButton()->click();
    EXPECT_FALSE(t.card->findButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return ended.count() == 1; }, longWait));
    EXPECT_TRUE(t.card->findButton()->isEnabled());
    EXPECT_EQ(t.card->addressField()->text().toStdString(), server.base());
    EXPECT_EQ(t.storedEndpoint(), std::optional<std::string>(server.base()));
}

TEST(LanguageModelCard, FindWithNoServerChangesNothing) {
    Card t;
    t.typeAddress(QStringLiteral("http://localhost:11434/v1"));
    t.storage.defaults->writes.clear();
    t.card->setSearch({FakeModelServer::unusedPort(), FakeModelServer::unusedPort()}, cardProbe());
    QSignalSpy ended(t.card.get(), &LanguageModelCard::searchEnded);
    t.card->findButton()->click();
    ASSERT_TRUE(waitFor([&] { return ended.count() == 1; }, longWait));
    EXPECT_TRUE(t.card->findButton()->isEnabled());
    EXPECT_EQ(t.card->addressField()->text(), QStringLiteral("http://localhost:11434/v1"));
    EXPECT_TRUE(t.storage.defaults->writes.empty());
}

// Three servers that never answer: the search runs beside the GUI thread, which keeps handling its events.
// The longest pause between two timer ticks is reported as a figure, not checked against the clock.
TEST(LanguageModelCard, SilentPortsNeverHoldTheGuiThread) {
    std::vector<std::unique_ptr<FakeModelServer>> servers;
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<FakeModelServer>());
        servers.back()->reply("/v1/models", {200, "", {}, FakeModelServer::Mode::hang, nullptr});
        ports.push_back(servers.back()->port());
    }
    Card t;
    t.card->setSearch(ports, cardProbe());
    QSignalSpy ended(t.card.get(), &LanguageModelCard::searchEnded);
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        ++ticks;
    });
    clock.start();
    ticker.start();
    t.card->findButton()->click();
    // The click came back while the first silent server still holds the search.
    EXPECT_FALSE(t.card->findButton()->isEnabled());
    EXPECT_EQ(ended.count(), 0);
    // While a silent server holds the search, the GUI thread keeps ticking.
    ASSERT_TRUE(servers[0]->waitForRequests(1));
    const int before = ticks;
    ASSERT_TRUE(waitFor([&] { return ticks > before + 3; }, longWait));
    ASSERT_TRUE(waitFor([&] { return ended.count() == 1; }, longWait));
    ticker.stop();
    EXPECT_EQ(t.storedEndpoint(), std::nullopt);
    std::cout << "[ figure ] longest GUI pause while three silent ports were searched: " << longest
              << " ms\n";
}

} // namespace
