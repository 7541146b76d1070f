# The page's chart library (uPlot) comes from npm: tools/setup installs it into node_modules, and
# this target copies its two files next to the page at build time. app/static/vendor/ is not
# committed; the page loads the files from /static/vendor/.
set(QV_VENDOR_DIR ${PROJECT_SOURCE_DIR}/app/static/vendor)
set(QV_UPLOT_DIST ${PROJECT_SOURCE_DIR}/node_modules/uplot/dist)
set(QV_VENDOR_FILES uPlot.iife.min.js uPlot.min.css)

set(qv_vendor_sources "")
set(qv_vendor_outputs "")
foreach(f IN LISTS QV_VENDOR_FILES)
  list(APPEND qv_vendor_sources ${QV_UPLOT_DIST}/${f})
  list(APPEND qv_vendor_outputs ${QV_VENDOR_DIR}/${f})
endforeach()

if(EXISTS ${QV_UPLOT_DIST}/uPlot.iife.min.js)
  add_custom_command(
    OUTPUT ${qv_vendor_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_VENDOR_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qv_vendor_sources} ${QV_VENDOR_DIR}
    DEPENDS ${qv_vendor_sources}
    COMMENT "Copying uPlot next to the page"
    VERBATIM)
  add_custom_target(qv_vendor ALL DEPENDS ${qv_vendor_outputs})
else()
  # Configuring without the npm packages must not break the build; the page then has no chart.
  message(WARNING "node_modules/uplot is missing (run tools/setup): the page will have no chart")
  add_custom_target(qv_vendor)
endif()

if(TARGET qv270k)
  add_dependencies(qv270k qv_vendor)
endif()
