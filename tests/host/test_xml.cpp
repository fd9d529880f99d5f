// XML parsing and XPath on real device documents, malformed and hostile input, and parsing on several
// threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zarn/xml.h"

namespace {

struct DocClose {
    void operator()(zarn_xml_doc* doc) const noexcept { zarn_xml_close(doc); }
};
using DocPtr = std::unique_ptr<zarn_xml_doc, DocClose>;

struct ResultsFree {
    void operator()(zarn_xml_xpath_results* results) const noexcept { zarn_xml_xpath_results_free(results); }
};
using ResultsPtr = std::unique_ptr<zarn_xml_xpath_results, ResultsFree>;

struct TextFree {
    void operator()(const char* text) const noexcept { zarn_xml_free_text(text); }
};
using TextPtr = std::unique_ptr<const char, TextFree>;

struct AttrFree {
    void operator()(const char* attr) const noexcept { zarn_xml_free_attr(attr); }
};
using AttrPtr = std::unique_ptr<const char, AttrFree>;

std::string read_fixture(const std::string& relative) {
    std::ifstream file(std::string(ZARN_FIXTURES_DIR) + "/isapi/" + relative, std::ios::binary);
    std::ostringstream out;
    out << file.rdbuf();
    return out.str();
}

DocPtr parse(const std::string& text) {
    return DocPtr(zarn_xml_read_memory(text.data(), static_cast<int>(text.size())));
}

// Text of the first node a query finds, or "<none>".
std::string first_text(zarn_xml_doc* doc, const char* xpath) {
    ResultsPtr results(zarn_xml_query(doc, xpath));
    if (!results) return "<none>";
    TextPtr text(zarn_xml_get_text(zarn_xml_xpath_get_first_result(results.get())));
    return text ? text.get() : "<none>";
}

constexpr const char* event_type_xpath = "//*[local-name() = 'eventType']";

TEST(XmlQuery, ReadsEventTypeOfEveryAlertFixture) {
    const struct {
        const char* file;
        const char* event_type;
    } cases[] = {
        {"alerts/cam1_DS-2CD2T46G2-ISU_io_notification.xml", "IO"},
        {"alerts/fielddetection_human.xml", "fielddetection"},
        {"alerts/ipc_1_fielddetection.xml", "duration"},
        {"alerts/ipc_thermometry_motiondetection.xml", "VMD"},  // no namespace
        {"alerts/nvr_2_fielddetection.xml", "fielddetection"},  // urn:psialliance-org
        {"alerts/pir.xml", "PIR"},
    };
    for (const auto& c : cases) {
        const std::string text = read_fixture(c.file);
        ASSERT_FALSE(text.empty()) << c.file;
        DocPtr doc = parse(text);
        ASSERT_NE(doc, nullptr) << c.file;
        EXPECT_EQ(first_text(doc.get(), event_type_xpath), c.event_type) << c.file;
        zarn_xml_node* root = zarn_xml_get_root(doc.get());
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(zarn_xml_node_get_name(root), "EventNotificationAlert");
        EXPECT_EQ(zarn_xml_node_get_type(root), ZARN_XML_ELEMENT_NODE);
    }
}

TEST(XmlQuery, ResultSetsAndMisses) {
    DocPtr doc = parse("<list><item n='1'>a</item><item n='2'>b</item><other/></list>");
    ASSERT_NE(doc, nullptr);
    ResultsPtr items(zarn_xml_query(doc.get(), "/list/item"));
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(zarn_xml_xpath_num_results(items.get()), 2);
    EXPECT_EQ(zarn_xml_xpath_get_first_result(items.get()), zarn_xml_xpath_get_result(items.get(), 0));
    AttrPtr second(zarn_xml_get_attribute(zarn_xml_xpath_get_result(items.get(), 1), "n"));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second.get(), "2");
    EXPECT_EQ(zarn_xml_xpath_get_result(items.get(), 2), nullptr);
    EXPECT_EQ(zarn_xml_xpath_get_result(items.get(), -1), nullptr);
    EXPECT_EQ(zarn_xml_get_attribute(zarn_xml_xpath_get_result(items.get(), 0), "missing"), nullptr);

    // No match, a query that does not parse and a query whose value is no node set all give no results.
    for (const char* query : {"/list/none", "//[", "count(//item)", "undefined:prefix", ""}) {
        ResultsPtr results(zarn_xml_query(doc.get(), query));
        EXPECT_EQ(results, nullptr) << query;
    }
    EXPECT_EQ(zarn_xml_query(doc.get(), nullptr), nullptr);
    EXPECT_EQ(zarn_xml_query(nullptr, "/list"), nullptr);
    EXPECT_EQ(zarn_xml_xpath_num_results(nullptr), 0);
    EXPECT_EQ(zarn_xml_xpath_get_first_result(nullptr), nullptr);
}

TEST(XmlQuery, ChannelCapabilityListAttribute) {
    DocPtr doc = parse(read_fixture("devices/DS-2SE4C425MWG-E-26/Event.channels.capabilities.xml"));
    ASSERT_NE(doc, nullptr);
    ResultsPtr results(zarn_xml_query(doc.get(),
                                      "/*[local-name() = 'ChannelEventCapList']/*[local-name() = "
                                      "'ChannelEventCap']/*[local-name() = 'eventType']"));
    ASSERT_NE(results, nullptr);
    AttrPtr opt(zarn_xml_get_attribute(zarn_xml_xpath_get_first_result(results.get()), "opt"));
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(std::string(opt.get()).rfind("faceSnap,faceCapture,motionDetection,VMD,", 0), 0u) << opt.get();
}

TEST(XmlTree, WalksChildElementsInDocumentOrder) {
    DocPtr doc = parse(read_fixture("devices/DS-2TD1228-2-QA/System.capabilities.xml"));
    ASSERT_NE(doc, nullptr);
    ResultsPtr caps(zarn_xml_query(doc.get(), "//*[local-name() = 'EventCap']"));
    ASSERT_NE(caps, nullptr);
    std::vector<std::string> names;
    std::vector<std::string> texts;
    bool saw_text_node = false;
    for (zarn_xml_node* child = zarn_xml_node_get_children(zarn_xml_xpath_get_first_result(caps.get()));
         child != nullptr; child = zarn_xml_node_get_next(child)) {
        if (zarn_xml_node_get_type(child) == ZARN_XML_TEXT_NODE) saw_text_node = true;
        if (zarn_xml_node_get_type(child) != ZARN_XML_ELEMENT_NODE) continue;
        names.emplace_back(zarn_xml_node_get_name(child));
        TextPtr text(zarn_xml_get_text(child));
        texts.emplace_back(text ? text.get() : "");
    }
    EXPECT_TRUE(saw_text_node);  // the blanks between elements
    ASSERT_GE(names.size(), 10u);
    EXPECT_EQ(names[0], "isSupportHDFull");
    EXPECT_EQ(texts[0], "true");
    EXPECT_EQ(names[5], "isSupportViException");
    EXPECT_EQ(texts[5], "false");
    EXPECT_EQ(names[9], "isSupportMotionDetection");
}

TEST(XmlRead, RefusesMalformedDocuments) {
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY l0 'lol'>";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><l>&l9;</l>";
    const std::vector<std::string> cases = {
        "",
        "not xml",
        "<a>",
        "<a></b>",
        "<a/><b/>",
        "<a>&undefined;</a>",
        "<a x='1' x='2'/>",
        std::string("<a>h\0i</a>", 10),
        std::string("<a>hi</a>\0<b/>", 14),
        std::string("<a>hi</a>\0", 10),
        laughs,
    };
    for (const std::string& text : cases) {
        DocPtr doc = parse(text);
        EXPECT_EQ(doc, nullptr) << "accepted: " << text;
    }
    EXPECT_EQ(zarn_xml_read_memory(nullptr, 5), nullptr);
    EXPECT_EQ(zarn_xml_read_memory("<a/>", -1), nullptr);
}

TEST(XmlRead, TheLengthCounts) {
    const char buffer[] = "<a>hi</a>\0<b>junk";
    DocPtr doc(zarn_xml_read_memory(buffer, 9));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(first_text(doc.get(), "/a"), "hi");

    const char prefix[] = "<a>hi</a><a>second root</a>";
    DocPtr first(zarn_xml_read_memory(prefix, 9));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first_text(first.get(), "/a"), "hi");
}

TEST(XmlRead, LoadsNoExternalEntities) {
    char path[] = "/tmp/zarn_xml_secretXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string secret = "marker-9f1c2e";
    ASSERT_EQ(write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
    close(fd);
    const std::string text =
        std::string("<?xml version='1.0'?><!DOCTYPE a [<!ENTITY x SYSTEM 'file://") + path + "'>]><a>&x;</a>";
    DocPtr doc = parse(text);
    if (doc) {
        EXPECT_EQ(first_text(doc.get(), "/a").find(secret), std::string::npos);
    }
    std::remove(path);
}

TEST(XmlRead, ParsesOnSeveralThreadsAtOnce) {
    const std::string text = read_fixture("alerts/pir.xml");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                DocPtr doc = parse(text);
                if (doc && first_text(doc.get(), event_type_xpath) == "PIR") ++good;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 800);
}

}  // namespace
