#include "core/XmlDocument.h"

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include <vector>

#include "core/Utils.h"

namespace {

struct XmlCharFree {
    void operator()(xmlChar* p) const noexcept {
        if (p) xmlFree(p);
    }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

XmlCharPtr DumpUtf8(xmlDoc* doc, int& size) {
    xmlChar* mem = nullptr;
    size = 0;
    xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
    return XmlCharPtr(mem);
}

}  // namespace

XmlDocPtr LoadXmlDocument(const std::string& path, xmlNode** root) {
    if (root) *root = nullptr;
    std::vector<char> buffer;
    const int64_t size = LoadFileIntoMemoryBuffer(path, buffer, (int64_t{1} << 31) - 1, false);
    if (size <= 0) return nullptr;
    // No network access; errors are not printed (the caller reports them).
    XmlDocPtr doc(xmlReadMemory(buffer.data(), static_cast<int>(size), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return nullptr;
    if (root) {
        xmlNode* element = xmlDocGetRootElement(doc.get());
        if (!element) return nullptr;
        *root = element;
    }
    return doc;
}

std::u16string GetXmlAttribute(const xmlNode* node, const char* name) {
    std::u16string out;
    if (!node || !name) return out;
    const XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!value) return out;
    if (!XmlUTF8ToUnicode(reinterpret_cast<const char*>(value.get()), out)) out.clear();
    return out;
}

std::string GetItemCountAttribute(const xmlNode* node) {
    if (!node) return {};
    const XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>("ItemCount")));
    return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

bool SaveXmlDocument(xmlDoc* doc, const std::string& path) {
    if (!doc || path.empty()) return false;
    if (!GetParentPath(path).empty() && !CreateDirectoryTree(path, true)) return false;
    int size = 0;
    const XmlCharPtr dump = DumpUtf8(doc, size);
    if (!dump || size <= 0) return false;
    return SaveBufferToFile(path, dump.get(), size);
}

bool XmlDocumentToString(xmlDoc* doc, std::string& out) {
    out.clear();
    if (!doc) return false;
    int size = 0;
    const XmlCharPtr dump = DumpUtf8(doc, size);
    if (!dump || size <= 0) return false;
    out.assign(reinterpret_cast<const char*>(dump.get()), static_cast<size_t>(size));
    return true;
}

bool XmlUnicodeToUTF8(std::u16string_view text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    return UnicodeToUTF8(text, out);
}

bool XmlUTF8ToUnicode(std::string_view text, std::u16string& out) {
    out.clear();
    if (text.empty()) return true;
    return UTF8ToUnicode(text, out);
}
