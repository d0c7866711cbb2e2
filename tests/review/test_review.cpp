// The review core: what a draft changes, the checks of a reply, the test set
// store, and a run of previews over real HTTP to the reference service and to
// scripted servers.

#include "Await.h"
#include "LanguageModel.h"
#include "Network.h"
#include "PackDiff.h"
#include "PackServiceProcess.h"
#include "ReplyChecks.h"
#include "ReviewRunner.h"
#include "ScriptedHttpServer.h"
#include "ScriptedModelServer.h"
#include "TestSet.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Pack = CapabilityPack;
using Mutation = std::function<void(Pack &)>;
Q_DECLARE_METATYPE(Mutation)

namespace {

Pack seed()
{
    QFile file(qEnvironmentVariable("TAVI_TEST_DATA") + u"/tavi-pack.json"_s);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the test pack");
    return Pack::fromJson(file.readAll());
}

// "kind path label before→after" per change, absent sides as "-".
QStringList lines(const QList<PackDiff::Change> &changes)
{
    static const char *kinds[] = {"changed", "added", "removed"};
    QStringList out;
    for (const auto &c : changes)
        out.append(u"%1 %2 | %3 | %4 → %5"_s.arg(QLatin1String(kinds[int(c.kind)]), c.path, c.label,
            c.before.value_or(u"-"_s), c.after.value_or(u"-"_s)));
    return out;
}

// A service whose preview answers come from `answer(message)`; the pack for
// everything else.
struct Service
{
    Service()
    {
        if (!http.listen())
            qFatal("cannot listen");
        http.setHandler([this](const ScriptedRequest &request) {
            const QString message
                = QJsonDocument::fromJson(request.body).object().value(u"message").toString();
            return answer(message);
        });
    }
    PackAPI api() const { return PackAPI {http.url(), {}}; }
    static ScriptedResponse reply(const QString &text)
    {
        return ScriptedResponse::json(200,
            QJsonDocument(QJsonObject {{u"reply"_s, QJsonObject {{u"text"_s, text}}}}).toJson());
    }
    std::function<ScriptedResponse(const QString &)> answer
        = [](const QString &) { return reply(u"Baik, Kak."_s); };
    ScriptedHttpServer http;
};

QStringList numbered(int count)
{
    QStringList messages;
    for (int i = 0; i < count; ++i)
        messages.append(u"message %1"_s.arg(i));
    return messages;
}

// Requests of this process that have not wholly ended: the client lets go of a
// reply (deletes it later) only once the request's coroutine has unwound, an
// aborted one included.
int requestsAlive()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return int(sharedNetworkAccessManager().findChildren<QNetworkReply *>().size());
}

// Awaits a run as the window and tavi-pack do, and counts the requests still
// alive when it resumes.
QCoro::Task<> awaitRun(
    ReviewRunner &runner, PackAPI api, int count, std::optional<int> *openAtResume)
{
    QCoro::Task<> running = runner.run(api, seed(), seed(), numbered(count));
    co_await std::move(running);
    *openAtResume = requestsAlive();
}

int done(const ReviewRunner &runner)
{
    int count = 0;
    for (const auto &row : runner.rows())
        count += row.draft.done + row.live.done;
    return count;
}

} // namespace

class ReviewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        PackAPI::setRequestTimeoutForTesting(5s);
    }

    void init()
    {
        // The local model is off unless a test points it at a server.
        SystemLanguageModel::defaultModel().configure(
            QUrl(u"http://127.0.0.1:1/v1"_s), u"m"_s, false);
    }

    void diff_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QStringList>("expected");
        const auto row
            = [](const char *name, Mutation m, QStringList e) { QTest::newRow(name) << m << e; };
        row("same pack", [](Pack &) {}, {});
        row("text, and the document's member order",
            [](Pack &p) {
                p.modules.replyRules.maxWords = 80;
                p.modules.replyRules.markdown = u"basic"_s;
                p.modules.persona.voice = u"Ramah."_s;
            },
            {u"changed modules.persona.voice | Persona › Voice | Warm and concise, Indonesian first. → Ramah."_s,
                u"changed modules.reply_rules.markdown | Reply rules › Markdown | none → basic"_s,
                u"changed modules.reply_rules.max_words | Reply rules › Word limit | 120 → 80"_s});
        row("optional text absent and present",
            [](Pack &p) {
                p.modules.guardrails.confirmCopy.reset();
                p.modules.persona.addressFallback.reset();
                p.parentVersion = u""_s;
            },
            {u"changed parent_version | Parent version | 2025.06.2 → "_s,
                u"removed modules.persona.address_fallback | Persona › Address fallback | Kak → -"_s,
                u"removed modules.guardrails.confirm_copy | Guardrails › Confirmation copy | Shall I book this for you? Reply yes to confirm. → -"_s});
        row("text list: added, removed, changed items",
            [](Pack &p) {
                p.modules.guardrails.deny = {u"cash refund"_s, u"visa_advice"_s};
                p.modules.replyRules.hardRules[1] = u"Never book."_s;
            },
            {u"changed modules.reply_rules.hard_rules[1] | Reply rules › Hard rules › Rule 2 | Never suggest booking without confirmation. → Never book."_s,
                u"added modules.guardrails.deny[0] | Guardrails › Denied items › Item 1 | - → cash refund"_s,
                u"removed modules.guardrails.deny[1] | Guardrails › Denied items › Item 2 | medical_advice → -"_s});
        row("record list: a field, an added row, a removed row",
            [](Pack &p) {
                p.modules.guardrails.matrix[1].level = u"blocked"_s;
                p.modules.guardrails.matrix.append({u"refund"_s, u"human"_s});
                p.modules.nlu.examples->removeAt(0);
                (*p.modules.fewShot.good)[0].why.reset();
            },
            {u"removed modules.nlu.examples[0] | Understanding › Examples › Example 1 | Traveller message: Berapa harga ke Labuan Bajo bulan depan? · Intent: ask_price · Notes: Month without a day: ask for the date. → -"_s,
                u"removed modules.few_shot.good[0].why | Few-shot examples › Good › Example 1 › Why | Asks for the missing date before promising anything. → -"_s,
                u"changed modules.guardrails.matrix[1].level | Guardrails › Guard matrix › Row 2 › Level | explicit_confirmation → blocked"_s,
                u"added modules.guardrails.matrix[3] | Guardrails › Guard matrix › Row 4 | - → Action: refund · Level: human"_s});
        row("optional list and record absent",
            [](Pack &p) {
                p.modules.fewShot.bad.reset();
                p.provenance.reset();
            },
            {u"removed modules.few_shot.bad | Few-shot examples › Bad | Traveller: How much is Bali for two? · Tavi: About 5 million rupiah, book now! · Why: Invents a price and pushes a booking. → -"_s,
                u"removed provenance | Provenance | Author: operator@vuzev.example\nCoach model: apple-foundation\nCoach instruction: Make the voice warmer and keep it short.\nUpdated at: 2025-06-14T09:30:00Z → -"_s});
        row("provenance field", [](Pack &p) { p.provenance->coachInstruction = u"Lebih ramah."_s; },
            {u"changed provenance.coach_instruction | Provenance › Coach instruction | Make the voice warmer and keep it short. → Lebih ramah."_s});
    }

    void diff()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QStringList, expected);
        const Pack live = seed();
        Pack draft = live;
        mutate(draft);
        QCOMPARE(lines(PackDiff::diff(live, draft)), expected);
        // Read anew, nothing is shared: the same answer.
        QCOMPARE(
            lines(PackDiff::diff(Pack::fromJson(live.toJson()), Pack::fromJson(draft.toJson()))),
            expected);
    }

    // Long texts get a word-level diff, marked in the text itself.
    void wordDiffAndItsTextForms()
    {
        const Pack live = seed();
        Pack draft = live;
        const QString before
            = u"Warm and concise, Indonesian first, with a short greeting and one question at the end of every reply."_s;
        draft.modules.persona.voice = before;
        Pack edited = draft;
        edited.modules.persona.voice
            = QString(before).replace(u"short greeting"_s, u"friendly hello"_s);
        const auto changes = awaitTask(PackDiff::diffAsync(draft, edited));
        QCOMPARE(changes.size(), 1);
        QStringList runs;
        for (const auto &run : changes[0].words)
            runs.append(QString::number(int(run.kind)) + run.text);
        QCOMPARE(runs,
            QStringList({u"0Warm and concise, Indonesian first, with a "_s, u"2short greeting"_s,
                u"1friendly hello"_s, u"0 and one question at the end of every reply."_s}));
        const QString marked = u"with a [-short greeting-]{+friendly hello+} and"_s;
        QVERIFY(PackDiff::toMarkdown(changes).contains(
            u"> Warm and concise, Indonesian first, "_s + marked));
        QVERIFY(
            PackDiff::toMarkdown(changes).startsWith(u"## Changes (1)\n\n### Persona › Voice\n"_s));
        QVERIFY(PackDiff::toPlainText(changes, false).contains(marked));
        QVERIFY(
            PackDiff::toPlainText(changes, true).contains(u"\x1b[32m{+friendly hello+}\x1b[0m"_s));
        QCOMPARE(PackDiff::toMarkdown({}), u"No changes.\n"_s);
        // Too many edits to align within bounds: the whole text out, the new one in.
        QStringList many, others;
        for (int i = 0; i < 700; ++i) {
            many.append(u"w%1"_s.arg(i));
            others.append(u"v%1"_s.arg(i));
        }
        edited.modules.persona.voice = others.join(u' ');
        draft.modules.persona.voice = many.join(u' ');
        const auto words = PackDiff::diff(draft, edited).value(0).words;
        QCOMPARE(words.size(), 2);
        QCOMPARE(words[0].text, draft.modules.persona.voice);
        QCOMPARE(words[1].text, edited.modules.persona.voice);
        // Only the normalisation form differs: no change.
        draft.modules.persona.role = u"Caf\u00e9 guide"_s;
        edited = draft;
        edited.modules.persona.role = u"Cafe\u0301 guide"_s;
        QCOMPARE(PackDiff::diff(draft, edited).size(), 0);

        edited.modules.guardrails.confirmCopy.reset();
        const QJsonArray json = PackDiff::toJson(PackDiff::diff(draft, edited));
        QCOMPARE(json.size(), 1);
        QCOMPARE(json[0].toObject(),
            QJsonObject({{u"path"_s, u"modules.guardrails.confirm_copy"_s},
                {u"label"_s, u"Guardrails › Confirmation copy"_s}, {u"kind"_s, u"removed"_s},
                {u"before"_s, u"Shall I book this for you? Reply yes to confirm."_s},
                {u"after"_s, QJsonValue::Null}}));
    }

    void countWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("least");
        QTest::addColumn<int>("most");
        QTest::newRow("English") << u"Sure! I'll check the 5 July boat, OK?"_s << 8 << 8;
        QTest::newRow("Thai") << u"ผมจะตรวจสอบตั๋วให้ครับ"_s << 4 << 8;
        QTest::newRow("Japanese") << u"東京行きの切符を確認します"_s << 4 << 10;
        QTest::newRow("blank and punctuation") << u" \n— !? "_s << 0 << 0;
    }

    void countWords()
    {
        QFETCH(QString, text);
        QFETCH(int, least);
        QFETCH(int, most);
        const qsizetype words = ReplyChecks::countWords(text);
        QVERIFY2(words >= least && words <= most, qPrintable(QString::number(words)));
    }

    void checks_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QStringList>("failures");
        QTest::newRow("fine") << u"Baik, Kak."_s << QStringList();
        QTest::newRow("blank") << u" \n\t"_s << QStringList {u"empty reply"_s};
        QTest::newRow("over the limit, Indonesian")
            << u"Halo Kak, tiket ke Bangkok tersedia besok pagi."_s
            << QStringList {u"8 words, limit 6"_s};
        QTest::newRow("denied, other case and width")
            << u"We give a ＣＡＳＨ refund."_s << QStringList {u"says “Cash Refund”"_s};
        QTest::newRow("denied, other normalisation form, in order of the list")
            << u"Visa cafe\u0301 and cash refund"_s
            << QStringList {u"says “Cash Refund”"_s, u"says “café”"_s};
    }

    void checks()
    {
        QFETCH(QString, reply);
        QFETCH(QStringList, failures);
        Pack pack = seed();
        pack.modules.replyRules.maxWords = 6;
        pack.modules.guardrails.deny = {u"Cash Refund"_s, u"  "_s, u"café"_s};
        QStringList texts;
        for (const auto &failure : ReplyChecks::check(reply, pack))
            texts.append(failure.text);
        QCOMPARE(texts, failures);
    }

    void testSetStore()
    {
        const QString path = TestSet::storePath(QUrl(u"http://ops:s3cret@127.0.0.1:8787/"_s));
        QCOMPARE(path, TestSet::storePath(QUrl(u"http://127.0.0.1:8787"_s)));
        QVERIFY(path != TestSet::storePath(QUrl(u"http://127.0.0.1:8788"_s)));
        QVERIFY(path.startsWith(m_data.path() + u"/vuzev-tavi/test-sets/"_s));
        QVERIFY(!path.contains(u"s3cret"_s));
        QCOMPARE(TestSet::load(path).existed, false);

        const QStringList messages {
            u"Cari tiket ke Bangkok"_s, u"ตั๋วไปเชียงใหม่"_s, u"\"quoted\"\n"_s};
        TestSet::save(path, messages);
        TestSet::save(path, messages + QStringList {u"one more"_s});
        const auto loaded = TestSet::load(path);
        QCOMPARE(loaded.messages, messages + QStringList {u"one more"_s});
        QVERIFY(loaded.existed && !loaded.notice);
        // The temporary file of each atomic write is gone.
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files), {QFileInfo(path).fileName()});

        for (const QByteArray &bad :
            {QByteArray("{\"messages\": [\"a\", 3]}"), QByteArray("[]"), QByteArray("{\"mess")}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bad) == bad.size());
            file.close();
            const auto set = TestSet::load(path);
            QVERIFY(set.existed && set.messages.isEmpty() && set.notice);
            QVERIFY2(set.notice->contains(QFileInfo(path).fileName() + u" cannot be read: "_s),
                qPrintable(*set.notice));
            // Set aside under a new name, never written over: each bad file is kept.
            const QString aside = set.notice->section(u"moved to "_s, 1).section(u"; "_s, 0, 0);
            QFile kept(aside);
            QVERIFY2(kept.open(QIODevice::ReadOnly), qPrintable(*set.notice));
            QCOMPARE(kept.readAll(), bad);
            QVERIFY(!QFile::exists(path));
        }
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files).size(), 3);
    }

    // Against the reference service, whose own model answers: every reply is
    // checked against the pack it was made under.
    void runAgainstTheReferenceService()
    {
        ScriptedModelServer serviceModel;
        serviceModel.setAnswer(u"Halo Kak, tiket ke Bangkok tersedia besok pagi, mau saya cek?"_s);
        PackServiceProcess::Options options;
        options.modelUrl = serviceModel.baseUrl().toString();
        options.model = serviceModel.modelName();
        PackServiceProcess service(options);
        QVERIFY2(service.start(), qPrintable(service.output()));

        const Pack live = seed();
        Pack draft = live;
        draft.modules.replyRules.maxWords = 5;
        ReviewRunner runner;
        awaitTask(runner.run(PackAPI {service.baseUrl(), {}}, draft, live, numbered(3)));
        QCOMPARE(runner.finished(), 6);
        QCOMPARE(runner.running(), false);
        for (const auto &row : runner.rows()) {
            QCOMPARE(
                row.live.text, u"Halo Kak, tiket ke Bangkok tersedia besok pagi, mau saya cek?"_s);
            QCOMPARE(row.draft.source, CoachSource::mlx);
            QCOMPARE(row.draft.failures.value(0).text, u"11 words, limit 5"_s);
            QVERIFY(row.live.failures.isEmpty());
        }
        QCOMPARE(runner.summaryText(), u"Draft: 3 over the word limit; live: 0"_s);
        QVERIFY(runner.toMarkdown().contains(
            u"| 2 | message 1 | Halo Kak, tiket ke Bangkok tersedia besok pagi, mau saya cek?<br>*via mlx*<br>**Fails:** 11 words, limit 5 |"_s));
    }

    // On the local model: one request at a time, and the service is never asked.
    void localModelOneAtATime()
    {
        ScriptedModelServer model;
        model.makeDefault();
        Service service;
        model.setChatResponse(ScriptedResponse::hang());
        ReviewRunner runner;
        runner.start(service.api(), seed(), seed(), numbered(3));
        QTRY_COMPARE(model.chatRequests().size(), 1);
        QTest::qWait(300);
        QCOMPARE(model.chatRequests().size(), 1);

        // A new run ends the one under way.
        model.setAnswer(u"Baik."_s);
        awaitTask(runner.run(service.api(), seed(), seed(), numbered(3)));
        QCOMPARE(runner.finished(), 6);
        QCOMPARE(model.chatRequests().size(), 7);
        QCOMPARE(runner.rows()[2].live.source, CoachSource::appleFoundation);
        QCOMPARE(runner.rows()[2].live.text, u"Baik."_s);
        QCOMPARE(service.http.requestCount(), 0);
        QCOMPARE(
            runner.summaryText(), u"No reply broke its pack's rules, under the draft or live."_s);
    }

    // Four at once; a cancel aborts them, keeps the rows done, and nothing
    // starts after it. Whoever awaits the run resumes only once the aborted
    // requests have ended, so that a program may exit right then.
    void cancelWhileFourAreInFlight()
    {
        Service service;
        service.answer = [](const QString &message) {
            return message == u"message 0"_s ? Service::reply(u"ok"_s) : ScriptedResponse::hang();
        };
        ReviewRunner runner;
        std::optional<int> openAtResume;
        awaitRun(runner, service.api(), 10, &openAtResume);
        QVERIFY(service.http.waitForRequests(6));
        QTest::qWait(300);
        QCOMPARE(service.http.requestCount(), 6);
        QCOMPARE(runner.finished(), 2);
        QCOMPARE(service.http.openConnectionCount(), 4);
        QCOMPARE(requestsAlive(), 4);
        runner.cancel();
        QCOMPARE(runner.running(), false);
        // The requests in flight are aborted within a second, not left to time out.
        QTRY_VERIFY_WITH_TIMEOUT(openAtResume.has_value(), 1000);
        QCOMPARE(*openAtResume, 0);
        QTRY_COMPARE_WITH_TIMEOUT(service.http.openConnectionCount(), 0, 1000);
        QTest::qWait(300);
        QCOMPARE(service.http.requestCount(), 6);
        QCOMPARE(runner.finished(), 2);
        QCOMPARE(done(runner), 2);
        QCOMPARE(runner.rows()[0].draft.text, u"ok"_s);
        QCOMPARE(runner.rows()[0].live.text, u"ok"_s);
    }

    void oneMessageFailsTheOthersGoOn()
    {
        Service service;
        service.answer = [](const QString &message) {
            return message == u"message 1"_s ? ScriptedResponse::text(500, "model exploded")
                                             : Service::reply(u"ok"_s);
        };
        ReviewRunner runner;
        awaitTask(runner.run(service.api(), seed(), seed(), numbered(3)));
        QCOMPARE(runner.rows()[1].draft.error, u"API 500: model exploded"_s);
        QCOMPARE(runner.rows()[1].live.error, u"API 500: model exploded"_s);
        QCOMPARE(runner.rows()[2].live.text, u"ok"_s);
        QCOMPARE(runner.summaryText(), u"Draft: 1 failed; live: 1"_s);
        // The run writes each pack once; its requests are the window's, byte for byte.
        const QByteArray sent = service.http.lastRequest().body;
        const QString message = QJsonDocument::fromJson(sent).object().value(u"message").toString();
        awaitTask(service.api().preview(message, seed()));
        QCOMPARE(service.http.lastRequest().body, sent);
    }

    void serviceDiesMidRun()
    {
        ScriptedModelServer serviceModel;
        serviceModel.setAnswerDelay(150ms);
        PackServiceProcess::Options options;
        options.modelUrl = serviceModel.baseUrl().toString();
        options.model = serviceModel.modelName();
        PackServiceProcess service(options);
        QVERIFY2(service.start(), qPrintable(service.output()));
        ReviewRunner runner;
        runner.start(PackAPI {service.baseUrl(), {}}, seed(), seed(), numbered(8));
        QTRY_VERIFY(runner.finished() >= 4);
        service.kill();
        QTRY_VERIFY(!runner.running());
        QCOMPARE(runner.finished(), 16);
        QCOMPARE(runner.rows()[0].draft.text, u"{}"_s);
        QVERIFY(runner.rows()[7].live.error.value_or(QString()).contains(u"pack service"_s));
    }

    // The window closes mid-run: the requests are aborted, their answers touch
    // nothing, and whoever awaited the run is resumed.
    void destroyedMidRun()
    {
        Service service;
        service.answer = [](const QString &) { return ScriptedResponse::hang(); };
        auto runner = std::make_unique<ReviewRunner>();
        std::optional<int> openAtResume;
        awaitRun(*runner, service.api(), 5, &openAtResume);
        QVERIFY(service.http.waitForRequests(4));
        runner.reset();
        QTRY_VERIFY_WITH_TIMEOUT(openAtResume.has_value(), 1000);
        QCOMPARE(*openAtResume, 0);
        QTest::qWait(200);
        QCOMPARE(service.http.requestCount(), 4);
    }

    void aThousandMessages()
    {
        Service service;
        ReviewRunner runner;
        awaitTask(runner.run(service.api(), seed(), seed(), numbered(1000)));
        QCOMPARE(runner.finished(), 2000);
        QCOMPARE(done(runner), 2000);
        QCOMPARE(service.http.requestCount(), 2000);
        // Never more than four at once, so never more than four connections.
        QVERIFY(service.http.connectionCount() <= 4);
    }

private:
    QTemporaryDir m_data;
};

QTEST_GUILESS_MAIN(ReviewTest)
#include "test_review.moc"
