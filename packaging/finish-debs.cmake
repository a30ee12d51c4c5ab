# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# finish-debs.sh repairs what CMake's DEB generator leaves wrong.
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/finish-debs.sh ${CPACK_PACKAGE_FILES} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "finish-debs.sh failed on ${CPACK_PACKAGE_FILES}")
endif()
