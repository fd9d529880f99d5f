// XML documents and XPath queries on libxml2. Documents come from devices and servers, so parsing never
// touches the network, never loads a DTD and never substitutes entities.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "zarn/logger.h"
#include "zarn/xml.h"

namespace {

constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2 sets up its globals once; after that parsing on several threads at a time is safe.
void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// XPath syntax errors are reported through the result; libxml2 must not print them.
void ignore_error(void*, xmlErrorPtr) {}

struct XPathContextFree {
    void operator()(xmlXPathContextPtr context) const noexcept { xmlXPathFreeContext(context); }
};

xmlDocPtr as_doc(zarn_xml_doc* doc) {
    return reinterpret_cast<xmlDocPtr>(doc);
}
xmlNodePtr as_node(zarn_xml_node* node) {
    return reinterpret_cast<xmlNodePtr>(node);
}
zarn_xml_node* from_node(xmlNodePtr node) {
    return reinterpret_cast<zarn_xml_node*>(node);
}
xmlXPathObjectPtr as_results(zarn_xml_xpath_results* results) {
    return reinterpret_cast<xmlXPathObjectPtr>(results);
}

int result_count(xmlXPathObjectPtr object) {
    if (object == nullptr || object->type != XPATH_NODESET || object->nodesetval == nullptr) return 0;
    return object->nodesetval->nodeNr;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_xml_doc* zarn_xml_read_memory(const char* text, int length) {
    if (text == nullptr || length <= 0) return nullptr;
    // A zero byte is no XML character; libxml2 would quietly drop whatever follows it.
    if (std::memchr(text, '\0', static_cast<size_t>(length)) != nullptr) return nullptr;
    init_libxml();
    return reinterpret_cast<zarn_xml_doc*>(xmlReadMemory(text, length, nullptr, nullptr, parse_options));
}

ZARN_API void zarn_xml_close(struct zarn_xml_doc* doc) {
    if (doc != nullptr) xmlFreeDoc(as_doc(doc));
}

ZARN_API struct zarn_xml_node* zarn_xml_get_root(struct zarn_xml_doc* doc) {
    return doc == nullptr ? nullptr : from_node(xmlDocGetRootElement(as_doc(doc)));
}

ZARN_API struct zarn_xml_xpath_results* zarn_xml_query(struct zarn_xml_doc* doc, const char* xpath) {
    if (doc == nullptr || xpath == nullptr) return nullptr;
    std::unique_ptr<xmlXPathContext, XPathContextFree> context(xmlXPathNewContext(as_doc(doc)));
    if (!context) {
        zarn_log(LOG_ERROR, "Failed to create an XPath context\n");
        return nullptr;
    }
    context->error = ignore_error;
    xmlXPathObjectPtr object = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), context.get());
    if (result_count(object) == 0) {
        xmlXPathFreeObject(object);
        return nullptr;
    }
    return reinterpret_cast<zarn_xml_xpath_results*>(object);
}

ZARN_API struct zarn_xml_node* zarn_xml_xpath_get_first_result(struct zarn_xml_xpath_results* results) {
    return zarn_xml_xpath_get_result(results, 0);
}

ZARN_API int zarn_xml_xpath_num_results(struct zarn_xml_xpath_results* results) {
    return result_count(as_results(results));
}

ZARN_API struct zarn_xml_node* zarn_xml_xpath_get_result(struct zarn_xml_xpath_results* results, int n) {
    xmlXPathObjectPtr object = as_results(results);
    if (n < 0 || n >= result_count(object)) return nullptr;
    return from_node(object->nodesetval->nodeTab[n]);
}

ZARN_API void zarn_xml_xpath_results_free(struct zarn_xml_xpath_results* results) {
    if (results != nullptr) xmlXPathFreeObject(as_results(results));
}

ZARN_API const char* zarn_xml_get_text(struct zarn_xml_node* node) {
    if (node == nullptr) return nullptr;
    return reinterpret_cast<const char*>(xmlNodeGetContent(as_node(node)));
}

ZARN_API void zarn_xml_free_text(const char* text) {
    if (text != nullptr) xmlFree(const_cast<char*>(text));
}

ZARN_API const char* zarn_xml_get_attribute(struct zarn_xml_node* node, const char* name) {
    if (node == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<const char*>(xmlGetProp(as_node(node), reinterpret_cast<const xmlChar*>(name)));
}

ZARN_API void zarn_xml_free_attr(const char* attr) {
    if (attr != nullptr) xmlFree(const_cast<char*>(attr));
}

ZARN_API struct zarn_xml_node* zarn_xml_node_get_children(struct zarn_xml_node* node) {
    return node == nullptr ? nullptr : from_node(as_node(node)->children);
}

ZARN_API struct zarn_xml_node* zarn_xml_node_get_next(struct zarn_xml_node* node) {
    return node == nullptr ? nullptr : from_node(as_node(node)->next);
}

ZARN_API int zarn_xml_node_get_type(struct zarn_xml_node* node) {
    return node == nullptr ? 0 : static_cast<int>(as_node(node)->type);
}

ZARN_API const char* zarn_xml_node_get_name(struct zarn_xml_node* node) {
    return node == nullptr ? nullptr : reinterpret_cast<const char*>(as_node(node)->name);
}

}  // extern "C"
