// Queue names and the way from a name to a queue header.
#pragma once

#include <cstdint>

#include "core/shared_data.h"
#include "queues/queue_records.h"

namespace zorp {

// 1 = valid (result is the upper-case name in buffer, or null for a null name), 0 = invalid.
uint16_t CheckQueueName(const char *name, char *buffer, const char **result);
// As CheckQueueName, but a null name is invalid and a session-form prefix is accepted unchanged.
uint16_t CheckAnyQueueName(const char *name, char *buffer, const char **result);
// 0 = the buffer holds the session-form name, 9 = not registered (buffer holds the name).
uint16_t TranslateQueueName(const char *name, char *buffer);
// 0 or 5; the session and queue numbers.
uint16_t ParseSessionQueueName(const char *name, uint16_t *session, uint16_t *number);
// 0, 5 or 9; the header and the header before it in its chain (0 for a session queue).
uint16_t FindQueue(const char *name, ZpFarPtr *header, ZpFarPtr *previous);
// 0, 3 or 4: the name's entry made and linked at the end of the list, its blocks noted in the
// journal as soon as they are taken (an undo frees them).
uint16_t AddQueueName(const char *name, const char *internalName, QueueSpaceJournal &journal);
// Notes the entry of a registered name and its name block in the journal (nameEntry 0: none).
void NoteQueueName(const char *name, QueueSpaceJournal &journal);
// Unlinks the noted entry if it is linked and frees its blocks; harmless to repeat.
void RemoveNotedName(const QueueSpaceJournal &journal);
bool IsReservedQueueName(const char *upperCaseName); // "SESSION"
bool HasSessionPrefix(const char *name);             // "\ZPQUEUE\SESSION\"

} // namespace zorp
