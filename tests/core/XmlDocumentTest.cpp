#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "core/XmlDocument.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

std::string Utf8(std::u16string_view text) {
    std::string out;
    EXPECT_TRUE(XmlUnicodeToUTF8(text, out));
    return out;
}

int CountEntries(const std::string& folder) {
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    return n;
}

// The device document: version 1.0, root "Device" with two text elements.
XmlDocPtr DeviceDocument(std::u16string_view name) {
    XmlDocPtr doc(xmlNewDoc(X("1.0")));
    xmlNode* root = xmlNewNode(nullptr, X("Device"));
    xmlDocSetRootElement(doc.get(), root);
    xmlNewTextChild(root, nullptr, X("DeviceType"), X("1"));
    xmlNewTextChild(root, nullptr, X("FriendlyName"), X(Utf8(name).c_str()));
    return doc;
}

}  // namespace

TEST(XmlDocument, DumpIsUtf8WithDeclarationAndNoIndentation) {
    const XmlDocPtr doc = DeviceDocument(u"M\u00e4x & <Co> \u20ac");
    std::string text = "stale";
    ASSERT_TRUE(XmlDocumentToString(doc.get(), text));
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Device><DeviceType>1</DeviceType><FriendlyName>M\xC3\xA4x &amp; &lt;Co&gt; \xE2\x82\xAC"
              "</FriendlyName></Device>\n");

    EXPECT_FALSE(XmlDocumentToString(nullptr, text));
    EXPECT_TRUE(text.empty());
}

TEST(XmlDocument, RoundTripOfNonAsciiAttributesAndText) {
    TempDir dir;
    const std::u16string name = u"Caf\u00e9 \u00fcber \u65e5\u672c \U0001F600 \"q\" <&> ";
    const std::u16string body = u"\u0393\u03b5\u03b9\u03ac \u00e9";
    XmlDocPtr doc(xmlNewDoc(X("1.0")));
    xmlNode* root = xmlNewNode(nullptr, X("BackupLogIndex"));
    xmlDocSetRootElement(doc.get(), root);
    xmlNode* log = xmlNewChild(root, nullptr, X("log"), nullptr);
    xmlSetProp(log, X("name"), X(Utf8(name).c_str()));
    xmlSetProp(log, X("ItemCount"), X("42"));
    xmlNewTextChild(root, nullptr, X("note"), X(Utf8(body).c_str()));

    // The folder does not exist yet: saving creates it.
    const std::string path = dir / "Logs/7/index";
    ASSERT_TRUE(SaveXmlDocument(doc.get(), path));
    const std::string saved = ReadFile(path);
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    std::string dumped;
    ASSERT_TRUE(XmlDocumentToString(doc.get(), dumped));
    EXPECT_EQ(saved, dumped);

    xmlNode* loadedRoot = nullptr;
    const XmlDocPtr loaded = LoadXmlDocument(path, &loadedRoot);
    ASSERT_TRUE(loaded);
    ASSERT_NE(loadedRoot, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loadedRoot->name)), "BackupLogIndex");
    xmlNode* loadedLog = xmlFirstElementChild(loadedRoot);
    ASSERT_NE(loadedLog, nullptr);
    EXPECT_EQ(GetXmlAttribute(loadedLog, "name"), name);
    EXPECT_EQ(GetItemCountAttribute(loadedLog), "42");
    xmlNode* note = xmlNextElementSibling(loadedLog);
    ASSERT_NE(note, nullptr);
    xmlChar* content = xmlNodeGetContent(note);
    std::u16string text;
    EXPECT_TRUE(XmlUTF8ToUnicode(reinterpret_cast<const char*>(content), text));
    xmlFree(content);
    EXPECT_EQ(text, body);

    // Loading without asking for the root gives the document alone.
    EXPECT_TRUE(LoadXmlDocument(path));
}

TEST(XmlDocument, MissingAttributesAreEmpty) {
    const XmlDocPtr doc = DeviceDocument(u"d");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(GetXmlAttribute(root, "absent"), u"");
    EXPECT_EQ(GetXmlAttribute(root, nullptr), u"");
    EXPECT_EQ(GetXmlAttribute(nullptr, "name"), u"");
    EXPECT_EQ(GetItemCountAttribute(root), "");
    EXPECT_EQ(GetItemCountAttribute(nullptr), "");
    xmlSetProp(root, X("empty"), X(""));
    EXPECT_EQ(GetXmlAttribute(root, "empty"), u"");
}

TEST(XmlDocument, LoadFailures) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "broken", "<a><b></a>");
    WriteFile(dir / "truncated", "<?xml version=\"1.0\"?><a x=\"1");
    WriteFile(dir / "text", "just text");
    for (const std::string& path :
         {dir / "empty", dir / "broken", dir / "truncated", dir / "text", dir / "missing", dir.path()}) {
        xmlNode* root = reinterpret_cast<xmlNode*>(&dir);  // must be reset
        EXPECT_FALSE(LoadXmlDocument(path, &root)) << path;
        EXPECT_EQ(root, nullptr) << path;
        EXPECT_FALSE(LoadXmlDocument(path)) << path;
    }
}

TEST(XmlDocument, SaveReplacesAtomically) {
    TempDir dir;
    const std::string path = dir / "log.xml";
    WriteFile(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const XmlDocPtr doc = DeviceDocument(u"new");
    ASSERT_TRUE(SaveXmlDocument(doc.get(), path));  // over a read-only file
    std::string dumped;
    ASSERT_TRUE(XmlDocumentToString(doc.get(), dumped));
    EXPECT_EQ(ReadFile(path), dumped);
    EXPECT_EQ(CountEntries(dir.path()), 1);  // no temporary file left

    // A save that cannot replace its target keeps what was there and leaves nothing behind.
    const std::string folder = dir / "taken";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/inside", "kept");
    EXPECT_FALSE(SaveXmlDocument(doc.get(), folder));
    EXPECT_EQ(ReadFile(folder + "/inside"), "kept");
    EXPECT_EQ(CountEntries(dir.path()), 2);

    WriteFile(dir / "file", "x");
    EXPECT_FALSE(SaveXmlDocument(doc.get(), dir / "file/below.xml"));  // the folder cannot be made
    EXPECT_FALSE(SaveXmlDocument(nullptr, path));
    EXPECT_FALSE(SaveXmlDocument(doc.get(), ""));
    EXPECT_EQ(ReadFile(path), dumped);
}

TEST(XmlDocument, TextConversions) {
    std::string narrow = "stale";
    EXPECT_TRUE(XmlUnicodeToUTF8(u"", narrow));
    EXPECT_TRUE(narrow.empty());
    EXPECT_TRUE(XmlUnicodeToUTF8(u"\u00e9\U0001F600", narrow));
    EXPECT_EQ(narrow, "\xC3\xA9\xF0\x9F\x98\x80");
    narrow = "stale";
    EXPECT_FALSE(XmlUnicodeToUTF8(std::u16string(1, u'\xD800'), narrow));  // lone surrogate
    EXPECT_TRUE(narrow.empty());

    std::u16string wide = u"stale";
    EXPECT_TRUE(XmlUTF8ToUnicode("", wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_TRUE(XmlUTF8ToUnicode("\xC3\xA9\xF0\x9F\x98\x80", wide));
    EXPECT_EQ(wide, u"\u00e9\U0001F600");
    wide = u"stale";
    EXPECT_FALSE(XmlUTF8ToUnicode("a\xFF", wide));
    EXPECT_TRUE(wide.empty());
}
