/*
 * Provides the D-Bus callbacks behind the four AT-SPI interfaces exported under OBJECT_PREFIX, and
 * the mapping between object ids and paths. Each callback receives a Found as userdata, holding
 * the connection and the object that the request's path named. It reads that object's fields, or
 * asks the connection to append references, post the default action or hold the application id.
 * Values come from the mapping functions (role, states, attributes, action name). Replies that
 * need containers or references are built through reply_with. implements and exported_interfaces
 * tell the connection which vtables to offer for which object.
 */
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>

#include "atspi_connection.h"
#include "atspi_mapping.h"

namespace trellis::atspi {
namespace {

// Every callback below dereferences `object` without a check, so the Found must name an object
// before sd-bus calls them.
Found& target(void* userdata) { return *static_cast<Found*>(userdata); }

// Creates a method return for `message`, lets `append` fill it, and sends it on the message's own
// bus. Any negative code from creating, appending or sending is returned to sd-bus unchanged.
int reply_with(sd_bus_message* message, const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* raw = nullptr;
    int rc = sd_bus_message_new_method_return(message, &raw);
    // Taken into the MessagePtr before rc is checked, so the reply is unreferenced on every return
    // path; a null pointer from a failed creation is never passed to the deleter.
    MessagePtr reply(raw);
    if (rc < 0)
        return rc;
    if ((rc = append(reply.get())) < 0)
        return rc;
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

int get_name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
    return sd_bus_message_append(reply, "s", target(userdata).object->name.c_str());
}

int get_description(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", target(userdata).object->description.c_str());
}

// The connection knows the registry's root, which stands as the application's parent, so the
// reference is appended there rather than here.
int get_parent(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
               void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    return found.connection->append_parent(reply, *found.object);
}

int get_child_count(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* userdata, sd_bus_error*) {
    // The child count is sent as a signed 32-bit int, as the property's "i" type demands.
    auto count = static_cast<std::int32_t>(target(userdata).object->children.size());
    return sd_bus_message_append(reply, "i", count);
}

int get_empty_text(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
}

int child_at_index(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    std::int32_t index = 0;
    if (int rc = sd_bus_message_read(message, "i", &index); rc < 0)
        return rc;
    const auto& children = found.object->children;
    return reply_with(message, [&](sd_bus_message* reply) {
        // An index out of range is answered with a null reference, not an error: with 3 children,
        // both -1 and 3 get the null path.
        if (index < 0 || static_cast<std::size_t>(index) >= children.size())
            return found.connection->append_null_reference(reply);
        return found.connection->append_reference(reply, children[static_cast<std::size_t>(index)]);
    });
}

int children(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    return reply_with(message, [&](sd_bus_message* reply) {
        // After the first failed append, the loop appends nothing more, and the array is not
        // closed, so the negative code reaches reply_with.
        int rc = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(so)");
        for (std::uint32_t child : found.object->children)
            if (rc >= 0)
                rc = found.connection->append_reference(reply, child);
        return rc < 0 ? rc : sd_bus_message_close_container(reply);
    });
}

int index_in_parent(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    // Stays -1 for the application object, for a parent missing from the snapshot, and for a
    // parent that does not list this object. If the id is listed twice, the last position wins.
    std::int32_t index = -1;
    if (found.object->kind != AccessibleObject::Kind::application) {
        const AccessibleObject* parent = found.connection->object(found.object->parent);
        for (std::size_t i = 0; parent != nullptr && i < parent->children.size(); ++i)
            if (parent->children[i] == found.object->id)
                index = static_cast<std::int32_t>(i);
    }
    return sd_bus_reply_method_return(message, "i", index);
}

int relation_set(sd_bus_message* message, void*, sd_bus_error*) {
    // Always an empty relation set: the 0 is the array's element count.
    return sd_bus_reply_method_return(message, "a(ua(so))", 0);
}

int get_role(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "u", role(*target(userdata).object));
}

int role_name_of(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "s", role_name(role(*target(userdata).object)));
}

int state(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const auto bits = states(*target(userdata).object);
    // The array is written as a count, 2, followed by the two state words, low word first.
    return sd_bus_reply_method_return(message, "au", 2, bits[0], bits[1]);
}

int get_attributes(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const auto pairs = attributes(*target(userdata).object);
    return reply_with(message, [&](sd_bus_message* reply) {
        int rc = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "{ss}");
        for (const auto& [key, value] : pairs)
            if (rc >= 0)
                rc = sd_bus_message_append(reply, "{ss}", key.c_str(), value.c_str());
        return rc < 0 ? rc : sd_bus_message_close_container(reply);
    });
}

int application(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    return reply_with(message, [&](sd_bus_message* reply) {
        // Every object reports the same application: the root reference.
        return found.connection->append_reference(reply, APPLICATION_OBJECT);
    });
}

int interfaces(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const AccessibleObject& object = *target(userdata).object;
    // Follows the same rules as implements, with Accessible always listed first, so this list and
    // the vtables the object is offered under agree.
    return reply_with(message, [&](sd_bus_message* reply) {
        int rc = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "s");
        if (rc >= 0)
            rc = sd_bus_message_append(reply, "s", ACCESSIBLE_INTERFACE);
        if (rc >= 0 && object.kind == AccessibleObject::Kind::application)
            rc = sd_bus_message_append(reply, "s", APPLICATION_INTERFACE);
        if (rc >= 0 && object.has_default_action)
            rc = sd_bus_message_append(reply, "s", ACTION_INTERFACE);
        if (rc >= 0 && object.is_progress())
            rc = sd_bus_message_append(reply, "s", VALUE_INTERFACE);
        return rc < 0 ? rc : sd_bus_message_close_container(reply);
    });
}

int get_action_count(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    // Objects that get the Action interface have exactly one action, the default one.
    return sd_bus_message_append(reply, "i", std::int32_t{1});
}

int action_name(sd_bus_message* message, void*, sd_bus_error*) {
    std::int32_t index = 0;
    if (int rc = sd_bus_message_read(message, "i", &index); rc < 0)
        return rc;
    // Any index other than 0 gets an empty name rather than an error.
    return sd_bus_reply_method_return(message, "s", index == 0 ? DEFAULT_ACTION_NAME : "");
}

int action_empty_text(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "s", "");
}

int actions(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "a(sss)", 1, DEFAULT_ACTION_NAME, "", "");
}

int do_action(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    std::int32_t index = 0;
    if (int rc = sd_bus_message_read(message, "i", &index); rc < 0)
        return rc;
    // The short-circuit means an index other than 0 never posts anything. The reply is true only
    // when the connection accepted the default action.
    const bool done = index == 0 && found.connection->post_default_action(found.object->id);
    return sd_bus_reply_method_return(message, "b", static_cast<int>(done));
}

int get_value(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
              void* userdata, sd_bus_error*) {
    const AccessibleObject& object = *target(userdata).object;
    const std::string_view name = property;
    // Chosen by property name. MinimumIncrement matches no branch and so reports 0.0, and an
    // object with no current value also reports 0.0.
    double value = 0.0;
    if (name == "CurrentValue")
        value = object.value.value_or(0.0);
    else if (name == "MinimumValue")
        value = object.minimum;
    else if (name == "MaximumValue")
        value = object.maximum;
    return sd_bus_message_append(reply, "d", value);
}

int get_toolkit_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                     void*, sd_bus_error*) {
    const std::string_view name = property;
    // "ToolkitName" gives "trellis", "AtspiVersion" gives "2.1", and every other name (only
    // Version is routed here) gives "1.0".
    const char* text = name == "ToolkitName" ? "trellis" : name == "AtspiVersion" ? "2.1" : "1.0";
    return sd_bus_message_append(reply, "s", text);
}

int get_application_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", target(userdata).connection->application_id());
}

// The registry numbers the applications it knows; the number is only kept to be told back.
int set_application_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* value,
                       void* userdata, sd_bus_error*) {
    // The value is read straight into the connection's stored id through the returned reference.
    return sd_bus_message_read(value, "i", &target(userdata).connection->application_id());
}

int locale(sd_bus_message* message, void*, sd_bus_error*) {
    // The same empty locale is returned whatever category is asked for.
    return sd_bus_reply_method_return(message, "s", "");
}

// GetLocalizedRoleName shares role_name_of, so the localized name equals the plain one. Locale and
// AccessibleId are both always empty.
const sd_bus_vtable ACCESSIBLE_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Name", "s", get_name, 0, 0),
    SD_BUS_PROPERTY("Description", "s", get_description, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", get_parent, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", get_child_count, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", get_empty_text, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", get_empty_text, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", child_at_index, 0),
    SD_BUS_METHOD("GetChildren", "", "a(so)", children, 0),
    SD_BUS_METHOD("GetIndexInParent", "", "i", index_in_parent, 0),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", relation_set, 0),
    SD_BUS_METHOD("GetRole", "", "u", get_role, 0),
    SD_BUS_METHOD("GetRoleName", "", "s", role_name_of, 0),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", role_name_of, 0),
    SD_BUS_METHOD("GetState", "", "au", state, 0),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", get_attributes, 0),
    SD_BUS_METHOD("GetApplication", "", "(so)", application, 0),
    SD_BUS_METHOD("GetInterfaces", "", "as", interfaces, 0),
    SD_BUS_VTABLE_END,
};

// GetName and GetLocalizedName share action_name, and descriptions and key bindings are always
// empty.
const sd_bus_vtable ACTION_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("NActions", "i", get_action_count, 0, 0),
    SD_BUS_METHOD("GetDescription", "i", "s", action_empty_text, 0),
    SD_BUS_METHOD("GetName", "i", "s", action_name, 0),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", action_name, 0),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", action_empty_text, 0),
    SD_BUS_METHOD("GetActions", "", "a(sss)", actions, 0),
    SD_BUS_METHOD("DoAction", "i", "b", do_action, 0),
    SD_BUS_VTABLE_END,
};

// All properties here are read-only: there is no setter, so a client cannot set the value over the
// bus.
const sd_bus_vtable VALUE_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("MinimumValue", "d", get_value, 0, 0),
    SD_BUS_PROPERTY("MaximumValue", "d", get_value, 0, 0),
    SD_BUS_PROPERTY("MinimumIncrement", "d", get_value, 0, 0),
    SD_BUS_PROPERTY("CurrentValue", "d", get_value, 0, 0),
    // The number says it all: no text of its own.
    SD_BUS_PROPERTY("Text", "s", get_empty_text, 0, 0),
    SD_BUS_VTABLE_END,
};

// The three toolkit texts are marked const because get_toolkit_text always returns the same text
// for each of them. Only Id is writable.
const sd_bus_vtable APPLICATION_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("ToolkitName", "s", get_toolkit_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Version", "s", get_toolkit_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AtspiVersion", "s", get_toolkit_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", get_application_id, set_application_id, 0, 0),
    SD_BUS_METHOD("GetLocale", "u", "s", locale, 0),
    SD_BUS_VTABLE_END,
};

constexpr ExportedInterface INTERFACES[] = {
    {ACCESSIBLE_INTERFACE, ACCESSIBLE_VTABLE},
    {ACTION_INTERFACE, ACTION_VTABLE},
    {VALUE_INTERFACE, VALUE_VTABLE},
    {APPLICATION_INTERFACE, APPLICATION_VTABLE},
};

} // namespace

std::string path_of(std::uint32_t id) {
    // The application object takes the root path, and any other id takes its decimal number under
    // the prefix: 7 gives OBJECT_PREFIX + "/7".
    if (id == APPLICATION_OBJECT)
        return ROOT_PATH;
    return std::string(OBJECT_PREFIX) + "/" + std::to_string(id);
}

// Undoes path_of. Anything outside the prefix is rejected, and so are an empty or non-numeric
// tail, trailing characters, a number beyond uint32, and the application's own number under the
// prefix, so the application has only the root path.
std::optional<std::uint32_t> id_of_path(std::string_view path) {
    if (path == ROOT_PATH)
        return APPLICATION_OBJECT;
    if (!path.starts_with(std::string(OBJECT_PREFIX) + "/"))
        return std::nullopt;
    path.remove_prefix(std::string_view(OBJECT_PREFIX).size() + 1);
    std::uint32_t id = 0;
    auto [end, error] = std::from_chars(path.data(), path.data() + path.size(), id);
    if (error != std::errc() || end != path.data() + path.size() || id == APPLICATION_OBJECT)
        return std::nullopt;
    return id;
}

std::span<const ExportedInterface> exported_interfaces() { return INTERFACES; }

bool implements(const AccessibleObject& object, std::string_view interface) {
    // Any interface name not checked here, Accessible included, counts as offered.
    if (interface == ACTION_INTERFACE)
        return object.has_default_action;
    if (interface == VALUE_INTERFACE)
        return object.is_progress();
    if (interface == APPLICATION_INTERFACE)
        return object.kind == AccessibleObject::Kind::application;
    return true;
}

} // namespace trellis::atspi
