/*
 * Checks building, saving, loading and reading XML documents with libxml2, and the conversions
 * between UTF-16 and UTF-8 around it. Documents are made in memory, dumped or saved to a temporary
 * folder, then loaded and compared, so writer and reader are tested against each other. Failure
 * cases look at what is left behind: cleared outputs, files kept as they were, log lines and an
 * untouched stderr. LogLines and CapturedStderr redirect state of the whole process, so each is
 * kept to a scope and undone by its destructor.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <string>
#include <vector>

#include "core/Log.h"
#include "core/Utils.h"
#include "core/XmlDocument.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// libxml2 takes UTF-8 as unsigned char. This changes just the type, so the text must already be
// UTF-8 and must outlive the call.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

std::string Utf8(std::u16string_view text) {
    std::string out;
    EXPECT_TRUE(XmlUnicodeToUTF8(text, out));
    return out;
}

// Leaves out "." and "..", so an empty folder gives 0. A folder that cannot be opened gives 0 as
// well.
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
    // From here the document owns the root and its children, and freeing the document frees them
    // all.
    xmlDocSetRootElement(doc.get(), root);
    // xmlNewTextChild escapes its content, while xmlNewChild would read "&" as the start of an
    // entity. Names with "&" or "<" depend on this.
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

    // A failed dump also empties the text, so the result of the call before cannot be taken for
    // this one.
    EXPECT_FALSE(XmlDocumentToString(nullptr, text));
    EXPECT_TRUE(text.empty());
}

TEST(XmlDocument, RoundTripOfNonAsciiAttributesAndText) {
    TempDir dir;
    // The name covers two-byte and three-byte UTF-8, a surrogate pair, quotes, markup characters
    // and a trailing space, each of which an attribute must bring back unchanged.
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
    // The file must hold the same bytes as the dump, so text checked in memory is also what lands
    // on disk.
    EXPECT_EQ(saved, dumped);

    xmlNode* loadedRoot = nullptr;
    const XmlDocPtr loaded = LoadXmlDocument(path, &loadedRoot);
    ASSERT_TRUE(loaded);
    ASSERT_NE(loadedRoot, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loadedRoot->name)), "BackupLogIndex");
    // Steps over text nodes, so white space between elements would not be taken for the log
    // element.
    xmlNode* loadedLog = xmlFirstElementChild(loadedRoot);
    ASSERT_NE(loadedLog, nullptr);
    EXPECT_EQ(GetXmlAttribute(loadedLog, "name"), name);
    EXPECT_EQ(GetItemCountAttribute(loadedLog), "42");
    xmlNode* note = xmlNextElementSibling(loadedLog);
    ASSERT_NE(note, nullptr);
    // libxml2 returns a fresh copy that the caller must release with xmlFree, even though the node
    // belongs to the document.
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
    // An attribute that is present but empty reads the same as an absent one, so callers cannot
    // tell them apart by the result.
    xmlSetProp(root, X("empty"), X(""));
    EXPECT_EQ(GetXmlAttribute(root, "empty"), u"");
}

TEST(XmlDocument, LoadFailures) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    // The inputs fail at different points: no content, tags closed in the wrong order, an end
    // inside an attribute, no markup, no file, and a folder in place of a file.
    WriteFile(dir / "broken", "<a><b></a>");
    WriteFile(dir / "truncated", "<?xml version=\"1.0\"?><a x=\"1");
    WriteFile(dir / "text", "just text");
    for (const std::string& path :
         {dir / "empty", dir / "broken", dir / "truncated", dir / "text", dir / "missing", dir.path()}) {
        // A non-null address that is no node. A caller that looks at the root after a failed load
        // must find null and not this.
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
    // Replacing a file by a rename needs write permission on its folder, not on the file, so a
    // read-only target does not stop the save.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const XmlDocPtr doc = DeviceDocument(u"new");
    ASSERT_TRUE(SaveXmlDocument(doc.get(), path));  // over a read-only file
    std::string dumped;
    ASSERT_TRUE(XmlDocumentToString(doc.get(), dumped));
    EXPECT_EQ(ReadFile(path), dumped);
    EXPECT_EQ(CountEntries(dir.path()), 1);  // no temporary file left

    // A save that cannot replace its target keeps what was there and leaves nothing behind.
    const std::string folder = dir / "taken";
    // A file cannot be renamed over a folder, so this save fails at its last step, after the new
    // content was written. The count of 2 below is log.xml and this folder, with no temporary file
    // beside them.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/inside", "kept");
    EXPECT_FALSE(SaveXmlDocument(doc.get(), folder));
    EXPECT_EQ(ReadFile(folder + "/inside"), "kept");
    EXPECT_EQ(CountEntries(dir.path()), 2);

    WriteFile(dir / "file", "x");
    EXPECT_FALSE(SaveXmlDocument(doc.get(), dir / "file/below.xml"));  // the folder cannot be made
    // Neither a missing document nor an empty path may disturb the earlier file, which is compared
    // once more at the end.
    EXPECT_FALSE(SaveXmlDocument(nullptr, path));
    EXPECT_FALSE(SaveXmlDocument(doc.get(), ""));
    EXPECT_EQ(ReadFile(path), dumped);
}

TEST(XmlDocument, TextConversions) {
    std::string narrow = "stale";
    // Empty text is a success with an empty result, while bad text is a failure with an empty
    // result. The return value alone tells them apart.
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
    // The "a" before the bad byte is dropped too: a failed conversion gives no partial text.
    EXPECT_FALSE(XmlUTF8ToUnicode("a\xFF", wide));
    EXPECT_TRUE(wide.empty());
}

namespace {

// Log lines of a test, from the log callback.
struct LogLines {
    LogLines() {
        ResetLogForTesting();
        SetLogCallback(&LogLines::Add, this);
    }
    ~LogLines() {
        ClearLogCallback();
        ResetLogForTesting();
    }
    // A static function because the log takes a plain function pointer. The object comes back
    // through the context.
    static void Add(void* context, const char16_t* text, int level) {
        static_cast<LogLines*>(context)->lines.push_back(std::to_string(level) + " " + UnicodeToUTF8(text));
    }
    std::vector<std::string> lines;
};

// Whatever the process writes to its stderr while it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : m_path(path) {
        // Text still buffered belongs to the old stderr and would otherwise end up in the file.
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { Restore(); }
    // Restores stderr before reading, which flushes the stream so that the file is complete. Later
    // output is no longer captured.
    std::string Take() {
        Restore();
        return ReadFile(m_path);
    }

private:
    void Restore() {
        // Take and the destructor both come here. After the first call m_saved is -1, so the
        // second does nothing and cannot close a descriptor that has been reused.
        if (m_saved < 0) return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    std::string m_path;
    int m_saved = -1;
};

int g_hostErrors = 0;
// Has the signature libxml2 wants for a generic error handler. It counts calls and ignores the
// message.
void HostGenericError(void*, const char*, ...) { ++g_hostErrors; }

}  // namespace

// An entity of 8000 letters used 8000 times in an attribute: 32 KB that
// would expand to 64 MB on every read of the attribute. No document of ours
// declares a document type, so any declaration is refused before its
// entities are read.
TEST(XmlDocument, DocumentTypeDeclarationsAreRefused) {
    TempDir dir;
    std::string uses;
    for (int i = 0; i < 8000; ++i) uses += "&e;";
    const std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE BackupLogIndex [<!ENTITY e \"" + std::string(8000, 'a') +
                             "\">]><BackupLogIndex><log name=\"" + uses + "\" ItemCount=\"1\"/></BackupLogIndex>";
    // 8000 uses of 3 bytes and the 8000 letters make 32000 bytes, which leaves under 1000 for the
    // markup. The file is small, so a limit on file size would not catch it.
    ASSERT_LT(bomb.size(), 33000u);
    const struct {
        const char* file;
        std::string text;
    } cases[] = {
        {"log_index", bomb},
        {"plain", "<!DOCTYPE Device><Device><DeviceType>1</DeviceType></Device>"},
        {"external", "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>"},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.file;
        WriteFile(path, c.text);
        LogLines log;
        xmlNode* root = reinterpret_cast<xmlNode*>(&dir);
        EXPECT_FALSE(LoadXmlDocument(path, &root)) << c.file;
        EXPECT_EQ(root, nullptr);
        // Comparing the whole list also proves that one refusal logs one line, without parser
        // messages around it.
        EXPECT_EQ(log.lines, std::vector<std::string>{"1 Error: XML document " + path +
                                                      " refused: it has a document type declaration"});
    }

    // Our own documents, and one naming "DOCTYPE" in its text, still load.
    const XmlDocPtr doc = DeviceDocument(u"<!DOCTYPE x>");
    ASSERT_TRUE(SaveXmlDocument(doc.get(), dir / "device.xml"));
    LogLines log;
    xmlNode* root = nullptr;
    const XmlDocPtr loaded = LoadXmlDocument(dir / "device.xml", &root);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root->name)), "Device");
    EXPECT_TRUE(log.lines.empty());
}

// libxml2 reports encoding errors outside the parser's context; a host's
// stderr stays clean, and a handler the host set for its thread is kept.
TEST(XmlDocument, ParsingPrintsNothing) {
    TempDir dir;
    const std::string path = dir / "bad.xml";
    // The bytes FF FE are invalid inside the escape sequence that switches the character set, so
    // the failure comes from the decoder and not from the markup.
    WriteFile(path, "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\x1B$B\xFF\xFE\x1B(B</a>");
    g_hostErrors = 0;
    int context = 0;
    xmlSetGenericErrorFunc(&context, &HostGenericError);
    {
        CapturedStderr err(dir / "stderr");
        EXPECT_FALSE(LoadXmlDocument(path));
        EXPECT_EQ(err.Take(), "");
    }
    EXPECT_EQ(g_hostErrors, 0);
    // Both the handler and its context must survive, because the loader may put its own in place
    // while it parses.
    EXPECT_EQ(xmlGenericError, &HostGenericError);
    EXPECT_EQ(xmlGenericErrorContext, &context);
    // The handler points at a local variable, so it must be removed before the test returns.
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

// Texts with characters XML cannot hold become documents that a strict
// parser reads, the characters shown as U+FFFD.
TEST(XmlDocument, TextsXmlCannotHold) {
    const struct {
        // Control characters other than tab, LF and CR become U+FFFD (EF BF BD), as do U+FFFE and
        // U+FFFF, while 7F is allowed and stays. A byte that is not UTF-8 is kept as its value: FF
        // becomes U+00FF, C3 BF. The third input gives its length, 11, because it contains a zero
        // byte.
        std::string text;
        std::string xml;
    } cases[] = {
        {"plain caf\xC3\xA9 \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string("a\x01" "b\x1F" "c\x0B\x0C" "d\0e\x7F", 11), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD"
                                                            "d\xEF\xBF\xBD" "e\x7F"},
        {"non-UTF-8 \xFF", "non-UTF-8 \xC3\xBF"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string xml = ToXmlText(c.text);
        EXPECT_EQ(xml, c.xml);
        XmlDocPtr doc(xmlNewDoc(X("1.0")));
        xmlNode* root = xmlNewNode(nullptr, X("a"));
        xmlDocSetRootElement(doc.get(), root);
        xmlSetProp(root, X("path"), X(xml.c_str()));
        xmlNewTextChild(root, nullptr, X("t"), X(xml.c_str()));
        std::string dumped;
        ASSERT_TRUE(XmlDocumentToString(doc.get(), dumped));
        // Without the recover option, one forbidden character makes the parser return null.
        const XmlDocPtr back(xmlReadMemory(dumped.data(), static_cast<int>(dumped.size()), nullptr, nullptr,
                                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        ASSERT_TRUE(back) << dumped;
        // A parser turns a raw tab or line break in an attribute into a space, so this holds only
        // if they were written as character references.
        EXPECT_EQ(UnicodeToUTF8(GetXmlAttribute(xmlDocGetRootElement(back.get()), "path")), xml);
    }
}
