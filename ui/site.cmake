# The pages: built with npm (Vite) and stored in the program as a generated C++ source.
# Sets KV_SITE_SOURCE (the generated .cpp) and KV_SITE_DIR (the built site, for the page tests).
# KV_SITE_EXTRA_DIR, when set, names a folder of files the build makes elsewhere (the welcome pictures);
# they are copied over the built pages by their path from that folder, and KV_SITE_EXTRA_FILES lists them.
find_program(KV_NODE node REQUIRED)
find_program(KV_NPM npm REQUIRED)
find_program(KV_FLOCK flock REQUIRED)

set(KV_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(KV_SITE_DIR ${CMAKE_BINARY_DIR}/ui/site)
set(KV_SITE_SOURCE ${CMAKE_BINARY_DIR}/ui/embedded_site_data.cpp)

file(GLOB_RECURSE kv_ui_inputs CONFIGURE_DEPENDS ${KV_UI_DIR}/src/* ${KV_UI_DIR}/public/*)
list(APPEND kv_ui_inputs ${KV_UI_DIR}/index.html ${KV_UI_DIR}/vite.config.js ${KV_UI_DIR}/package.json
     ${KV_UI_DIR}/package-lock.json ${KV_UI_DIR}/tools/embed-site.mjs ${KV_UI_DIR}/tools/build-site.sh)

add_custom_command(
  OUTPUT ${KV_SITE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E env
          "VITE_KV_BACKEND_HOST=${KV_BACKEND_HOST}"
          "VITE_KV_BACKEND_API_KEY=${KV_BACKEND_API_KEY}"
          "VITE_KV_MAKER_WEB_HOST=${KV_MAKER_WEB_HOST}"
          ${KV_UI_DIR}/tools/build-site.sh ${KV_SITE_DIR} ${KV_SITE_SOURCE} ${KV_SITE_EXTRA_DIR}
  DEPENDS ${kv_ui_inputs} ${KV_SITE_EXTRA_FILES}
  COMMENT "Building the pages and storing them in the program"
  VERBATIM)
add_custom_target(kv_site DEPENDS ${KV_SITE_SOURCE})

# What a second build of the pages needs (the page tests build one whose settings name their fake backend).
set_property(GLOBAL PROPERTY KV_SITE_INPUTS ${kv_ui_inputs} ${KV_SITE_EXTRA_FILES})
set_property(GLOBAL PROPERTY KV_SITE_EXTRA_DIR ${KV_SITE_EXTRA_DIR})

# Builds the pages once more with the given backend host and key into <site_dir>, stored in <source> as
# kv::app::<function>() instead of embedded_site().
function(kv_add_site_build site_dir source function backend_host api_key)
  get_property(inputs GLOBAL PROPERTY KV_SITE_INPUTS)
  get_property(extra_dir GLOBAL PROPERTY KV_SITE_EXTRA_DIR)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -E env
            "VITE_KV_BACKEND_HOST=${backend_host}"
            "VITE_KV_BACKEND_API_KEY=${api_key}"
            "VITE_KV_MAKER_WEB_HOST=${KV_MAKER_WEB_HOST}"
            "KV_SITE_FUNCTION=${function}"
            ${PROJECT_SOURCE_DIR}/ui/tools/build-site.sh ${site_dir} ${source} ${extra_dir}
    DEPENDS ${inputs}
    COMMENT "Building a second copy of the pages for ${backend_host}"
    VERBATIM)
endfunction()
