// Everything the library says to the camera's graphics service, named once: bus names,
// objects, interfaces, members and the command-channel requests. All on the system bus.
#pragma once

// Graphics service: presence, streams, source resolutions, command channel, camera device.
#define GRAPHICS_BUS_NAME "com.orvex.Graphics2"
#define GRAPHICS_OBJECT_PATH "/com/orvex/Graphics2"
#define GRAPHICS_INTERFACE "com.orvex.Graphics2.Overlay"
#define GRAPHICS_METHOD_GET_SOURCE_RESOLUTION "GetSourceResolution" // (i) -> (s)
#define GRAPHICS_METHOD_GET_COMMAND_CHANNEL "GetCommandChannel"     // () -> (h)
#define GRAPHICS_METHOD_OPEN_CAMERA_DEVICE "OpenCameraDevice"       // () -> (h)

// Streams, one object each under this path, the path ending in "/" and the stream number.
#define STREAMS_OBJECT_PATH "/com/orvex/Graphics2/Stream"
#define OBJECT_MANAGER_INTERFACE "org.freedesktop.DBus.ObjectManager"
#define OBJECT_MANAGER_METHOD_GET_MANAGED_OBJECTS "GetManagedObjects" // -> (a{oa{sa{sv}}})
#define OBJECT_MANAGER_SIGNAL_INTERFACES_ADDED "InterfacesAdded"      // (oa{sa{sv}})
#define OBJECT_MANAGER_SIGNAL_INTERFACES_REMOVED "InterfacesRemoved"  // (oas)

// Overlay factory and single overlays.
#define OVERLAY_BUS_NAME "com.orvex.Overlay2"
#define OVERLAY_FACTORY_OBJECT_PATH "/com/orvex/Overlay2"
#define OVERLAY_FACTORY_INTERFACE "com.orvex.Overlay2.Factory"
#define OVERLAY_FACTORY_METHOD_CREATE "CreateOverlay" // (a{ss}) -> (o)
#define OVERLAY_FACTORY_METHOD_REMOVE "RemoveOverlay" // (o) -> ()
#define OVERLAY_INTERFACE "com.orvex.Overlay2.Overlay"
#define OVERLAY_METHOD_SET_PROPERTIES "SetProperties" // (a{ss}) -> ()
#define OVERLAY_PROPERTY_OVERLAY_ID "OverlayId"       // int32
#define PROPERTIES_INTERFACE "org.freedesktop.DBus.Properties"
#define PROPERTIES_METHOD_GET "Get" // (ss) -> (v)

// Command channel: one request (text and a NUL) per send, one reply per receive. The
// service reads these byte for byte, spaces included.
#define COMMAND_REPLY_MAX 512
#define COMMAND_GET_BUFFER_TEMPLATE                                                                \
    "{       \"apiVersion\": \"1.1\",       \"method\": \"getBuffer\",       \"context\": "        \
    "\"1234\",       \"params\":       {         \"overlayId\": %d       }     }"
#define COMMAND_SUBMIT_BUFFER_TEMPLATE                                                             \
    "{         \"apiVersion\": \"1.1\",         \"method\": \"submitBuffer\",         "            \
    "\"context\": \"1234\",         \"params\":         {           \"overlayId\": %d,       "     \
    "    \"buffer\": %d         }       }"
