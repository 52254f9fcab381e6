# SPDX-License-Identifier: Apache-2.0
# fish completion for robopost: its six flags in their one-dash form, the
# message types after -type, file names after -conf, nothing after the
# other flags (their values are free text).
complete -c robopost -f
complete -c robopost -o conf -r -F -d 'configuration file'
complete -c robopost -o content -x -d 'message content'
complete -c robopost -o pic -x -d 'picture address of a link card'
complete -c robopost -o title -x -d 'title of a link card or markdown'
complete -c robopost -o type -x -a 'text link markdown' -d 'message type'
complete -c robopost -o url -x -d 'address a link card opens'
